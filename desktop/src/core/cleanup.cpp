#include "core/cleanup.hpp"

#include "build_config.hpp"
#include "core/app_identity.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "core/hooks.hpp"
#include "core/logging.hpp"
#include "core/run_flags.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dock.hpp"
#include "platform/installation.hpp"
#include "platform/instances.hpp"
#include "platform/keychain_secrets.hpp"
#include "platform/login_item.hpp"
#include "platform/paths.hpp"
#include "platform/privacy.hpp"
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace shotharbor::cleanup {

namespace fs = std::filesystem;

namespace {

constexpr auto TERM_GRACE = std::chrono::milliseconds(400);
constexpr auto KILL_GRACE = std::chrono::milliseconds(200);
constexpr std::string_view TEMPORARY_PREFIX = "shotharbor-";

// The guard's lock file, held until exit; -1 while we do not hold the guard.
int INSTANCE_LOCK_FD = -1;

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

bool has_any(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(
      args, [&](const std::string& arg) { return std::ranges::find(names, std::string_view(arg)) != names.end(); });
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::uint32_t pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return pid;
}

void remove_path(const fs::path& path) {
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(path, ignored))) {
    fs::remove_all(path, ignored);
  } else {
    fs::remove(path, ignored);
  }
}

void remove_login_item() {
  platform::bootout_login_item();
  if (auto path = platform::login_item_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

void remove_pid_file() {
  if (auto path = instance_pid_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
}

platform::InstanceMatch our_instances() {
  platform::InstanceMatch match{std::string(PROCESS_NAME), std::nullopt};
  if (const char* home = std::getenv(TEST_INSTANCE_HOME_VARIABLE); home != nullptr && *home != '\0') match.home = home;
  return match;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

std::optional<fs::path> instance_pid_path() {
  auto folder = platform::paths::app_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "instance.pid";
}

std::optional<fs::path> instance_lock_path() {
  auto folder = platform::paths::app_data_dir();
  if (!folder) return std::nullopt;
  return *folder / "instance.lock";
}

bool acquire_instance_lock() {
  if (INSTANCE_LOCK_FD >= 0) return true;
  auto path = instance_lock_path();
  if (!path) return true;  // no folder: nothing to guard with
  // A refused folder (a link, say) is not written through: nothing to guard with either.
  if (!platform::make_private_folder(path->parent_path())) return true;
  int fd = open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;  // an unusable lock file must not keep the program from starting
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    return error != EWOULDBLOCK;
  }
  INSTANCE_LOCK_FD = fd;
  return true;
}

void register_instance_pid() {
  // A run that skipped the guard (a smoke test) takes it here when it is
  // free; beside a running instance it leaves that instance's pid file alone.
  acquire_instance_lock();
  if (INSTANCE_LOCK_FD < 0) return;
  auto path = instance_pid_path();
  if (!path) return;
  // Replaced, never written through a link someone left under its name.
  (void)platform::write_file_atomically(*path, std::to_string(getpid()), 0600);
}

void clear_instance_pid() {
  if (INSTANCE_LOCK_FD >= 0) remove_pid_file();
}

std::vector<std::uint32_t> running_instance_pids() {
  std::vector<std::uint32_t> pids;
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto match = our_instances();
  if (auto path = instance_pid_path()) {
    std::ifstream in(*path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (auto pid = parse_pid(text);
        pid && *pid != self && platform::is_process_named(static_cast<pid_t>(*pid), match)) {
      pids.push_back(*pid);
    }
  }
  for (pid_t pid : platform::processes_named(match)) {
    const auto id = static_cast<std::uint32_t>(pid);
    if (id != self && std::ranges::find(pids, id) == pids.end()) pids.push_back(id);
  }
  return pids;
}

bool another_instance_runs(const std::vector<std::string>& args) {
  if (has_any(args, {"--quit", "--smoke-test", "--uninstall"})) return false;
  // The pid file's lock decides: the running instance holds it for its whole
  // life and a crashed one no longer does. The process table cannot decide
  // here: launches started at the same moment all show in it, and each would
  // wait for another.
  return !acquire_instance_lock();
}

bool kill_other_instances() {
  // Also after --quit, the program no longer starts at login until the
  // settings enable the login item again.
  remove_login_item();
  auto pids = running_instance_pids();
  if (pids.empty()) {
    remove_pid_file();
    return false;
  }
  const auto match = our_instances();
  for (auto pid : pids) platform::signal_process(static_cast<pid_t>(pid), platform::StopSignal::Term, match);
  std::this_thread::sleep_for(TERM_GRACE);
  for (auto pid : running_instance_pids()) {
    platform::signal_process(static_cast<pid_t>(pid), platform::StopSignal::Kill, match);
  }
  std::this_thread::sleep_for(KILL_GRACE);
  // Survivors are looked for before the pid file goes, so a surviving
  // instance keeps its pid file and is never reported as gone.
  const bool survivors = !running_instance_pids().empty();
  if (!survivors) remove_pid_file();
  return survivors;
}

int run_cli_quit() {
  if (kill_other_instances()) {
    print(QUIT_SURVIVORS_LINE);
    return 1;
  }
  print(QUIT_COMPLETE_LINE);
  return 0;
}

std::expected<void, std::string> run_cli_uninstall() {
  if (kill_other_instances()) return std::unexpected(std::string(UNINSTALL_SURVIVORS_TEXT));
  remove_local_data();
  print(UNINSTALL_DONE_LINE);
  print(platform::uninstall_finish_line());
  print(UNINSTALL_LIBRARY_LINE);
  return {};
}

bool is_our_temporary_name(std::string_view name) { return name.starts_with(TEMPORARY_PREFIX); }

void remove_local_data() {
  (void)keychain_secrets::delete_api_key();
  remove_login_item();
  if (const auto& remove = REMOVAL_HOOKS.remove_integration_files) remove();  // the browsers' host manifests
  if (auto folder = platform::paths::app_data_dir()) remove_path(*folder);  // config, pid file, queue, webview data
  if (auto cache = platform::paths::cache_dir()) remove_path(*cache);       // recorder build, webview cache
  remove_path(platform::paths::log_dir());
  if (auto temp = platform::paths::temp_dir()) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(*temp, error)) {
      const std::string name = entry.path().filename().string();
      std::error_code ignored;
      if (is_our_temporary_name(name) && entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
    }
  }
  reset_tcc_permissions();
}

void request_app_quit() {
  SHOULD_EXIT = true;
  if (QUIT_HOOKS.page_moment) QUIT_HOOKS.page_moment();
  if (QUIT_HOOKS.before_quit) QUIT_HOOKS.before_quit();
  SYNC_ACTIVE = false;
  CLIPBOARD_MONITORING = false;
  WATCHER_ACTIVE = false;
  clear_instance_pid();
  platform::bootout_login_item();
  logging::flush(std::chrono::milliseconds(200));
  // Ends at once: the workers still running are cut off with the process.
  std::_Exit(0);
}

void reset_tcc_permissions() {
  // Linux has no privacy database to reset; see macos::tccutil_reset_commands.
}

void remove_stale_debug_launch_agent() {
  auto path = platform::login_item_path();
  if (!path) return;
  std::ifstream in(*path);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A development build runs from build-dev/ and loads the web UI from the
  // development server, which is not there at login.
  if (text.find("/build-dev/") == std::string::npos) return;
  print(STALE_LOGIN_ITEM_LINE);
  remove_login_item();
}

void prepare_for_uninstall(AppHandle&) {
  (void)platform::disable_login_item();
  if (auto store = config_store::open()) {
    (*store)->clear();
    (void)(*store)->save();
  }
  remove_local_data();
}

void check_fresh_install(AppHandle&) {
  std::error_code error;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  const std::string fingerprint =
      (error ? std::nullopt : platform::file_fingerprint(executable)).value_or(std::string(identity::VERSION));
  auto store = config_store::open();
  if (!store) {
    reset_tcc_permissions();
    return;
  }
  auto stored = (*store)->get(config::KEY_BUILD_HASH);
  if (stored && stored->is_string() && stored->get<std::string>() == fingerprint) return;
  // Where no privacy permission exists, there is nothing to reset or announce.
  if (platform::has_privacy_permissions()) {
    print(NEW_BUILD_LINE);
    reset_tcc_permissions();
  }
  (*store)->set(config::KEY_BUILD_HASH, fingerprint);
  (void)(*store)->save();
}

bool should_present_onboarding(AppHandle&) {
  return is_user_initiated_launch() && !config::get_settings().onboardingComplete;
}

bool is_user_initiated_launch(const std::vector<std::string>& args) { return !has_any(args, {"--autostart"}); }

bool is_user_initiated_launch() { return is_user_initiated_launch(own_arguments()); }

void apply_activation_policy_for_runtime(AppHandle& app) {
  platform::set_activation_policy(should_present_onboarding(app) ? platform::ActivationPolicy::Regular
                                                                 : platform::ActivationPolicy::Accessory);
}

namespace macos {

std::vector<platform::ToolCall> tccutil_reset_commands(std::string_view app_id) {
  std::vector<platform::ToolCall> calls;
  for (const char* service : {"ScreenCapture", "Microphone", "Accessibility"}) {
    calls.push_back({"tccutil", {"reset", service, std::string(app_id)}});
  }
  return calls;
}

}  // namespace macos

}  // namespace shotharbor::cleanup
