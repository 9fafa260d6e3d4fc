#include "platform/instances.hpp"

#include "platform/linux/proc_file.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace shotharbor::platform {

namespace fs = std::filesystem;

namespace {

// The process table by executable, not by `comm`: the kernel cuts process
// names at 15 characters, and "shotharbor-desktop" has 18.
std::optional<std::string> executable_of(pid_t pid) {
  std::error_code error;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
  if (error) return std::nullopt;  // gone, a zombie, or not ours to read
  return executable_name_of(target.string());
}

// The HOME a process was started with, from its environment block.
std::optional<std::string> home_of(pid_t pid) {
  const auto block = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!block) return std::nullopt;
  std::string_view rest = *block;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with("HOME=")) return std::string(entry.substr(5));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool owned_by_us(pid_t pid) {
  struct stat info {};
  if (stat((std::string("/proc/") + std::to_string(pid)).c_str(), &info) != 0) return false;
  return info.st_uid == getuid();
}

// Every process id in the process table.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pids.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
  }
  return pids;
}

// The parent's id from /proc/<pid>/stat: the field after the name, which is
// in parentheses and may itself hold spaces and parentheses.
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  // ") S 1234 ..."
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

std::vector<pid_t> live_children_named(std::string_view prefix) {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  for (pid_t pid : all_pids()) {
    if (parent_of(pid) != self) continue;
    // A zombie has no executable left: it has ended.
    auto executable = executable_of(pid);
    if (executable && executable->starts_with(prefix)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::size_t end_child_processes(std::string_view name_prefix, std::chrono::milliseconds wait) {
  const auto children = live_children_named(name_prefix);
  for (pid_t pid : children) kill(pid, SIGTERM);
  for (int signal : {SIGKILL, 0}) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!live_children_named(name_prefix).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (signal == 0) break;
    for (pid_t pid : live_children_named(name_prefix)) kill(pid, signal);
  }
  return children.size();
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The fields after the name, which is in parentheses and may hold anything.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> field;
  for (std::string word; field.size() < 20 && fields >> word;) field.push_back(word);
  // field[0] is the state (the stat's 3rd field), so the 5th is the group
  // and the 22nd the start time.
  if (field.size() < 20) return std::nullopt;
  ProcessIdentity identity;
  identity.ended = field[0] == "Z" || field[0] == "X";
  identity.group = static_cast<pid_t>(std::strtol(field[2].c_str(), nullptr, 10));
  identity.start_ticks = std::strtoull(field[19].c_str(), nullptr, 10);
  identity.ours = owned_by_us(pid);
  return identity;
}

std::string executable_name_of(std::string_view exe_link) {
  constexpr std::string_view DELETED = " (deleted)";
  if (exe_link.ends_with(DELETED)) exe_link.remove_suffix(DELETED.size());
  auto slash = exe_link.rfind('/');
  return std::string(slash == std::string_view::npos ? exe_link : exe_link.substr(slash + 1));
}

bool is_process_named(pid_t pid, const InstanceMatch& match) {
  if (pid <= 0 || !owned_by_us(pid)) return false;
  auto name = executable_of(pid);
  if (!name || *name != match.executable_name) return false;
  return !match.home || home_of(pid) == match.home;
}

std::vector<pid_t> processes_named(const InstanceMatch& match) {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  for (pid_t pid : all_pids()) {
    if (pid != self && is_process_named(pid, match)) found.push_back(pid);
  }
  std::ranges::sort(found);
  return found;
}

bool signal_process(pid_t pid, StopSignal signal, const InstanceMatch& match) {
  if (pid == getpid() || !is_process_named(pid, match)) return false;
  return kill(pid, signal == StopSignal::Term ? SIGTERM : SIGKILL) == 0;
}

std::optional<std::string> file_fingerprint(const fs::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  const long long seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(info.st_mtim.tv_sec);
  return std::to_string(seconds) + "-" + std::to_string(static_cast<long long>(info.st_size));
}

}  // namespace shotharbor::platform
