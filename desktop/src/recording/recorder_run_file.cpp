#include "recording/recorder_run_file.hpp"

#include "core/logging.hpp"
#include "platform/atomic_file.hpp"
#include "platform/instances.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "recording/file_ops.hpp"
#include "recording/progress_watch.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <thread>

namespace shotharbor::recording {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view MODULE = "recording";

struct RunRecord {
  int pid = 0;
  std::uint64_t start_ticks = 0;
  std::string output;
};

std::optional<fs::path> run_file() {
  auto folder = platform::paths::temp_dir();
  if (!folder) return std::nullopt;
  return *folder / RUN_FILE_NAME;
}

// "<pid> <start ticks>\n<output>\n"; nothing for anything else.
std::optional<RunRecord> read_record(const fs::path& file) {
  const auto read = platform::read_private_file(file, 16 * 1024);
  if (read.state != platform::ReadState::Read) return std::nullopt;
  std::istringstream in(read.text);
  RunRecord record;
  std::string first;
  if (!std::getline(in, first) || !std::getline(in, record.output)) return std::nullopt;
  std::istringstream numbers(first);
  if (!(numbers >> record.pid >> record.start_ticks) || record.pid <= 0 || record.pid == ::getpid()) {
    return std::nullopt;
  }
  return record;
}

// The very process the record names, still running.
bool still_runs(const RunRecord& record) {
  const auto identity = platform::process_identity(record.pid);
  return identity && identity->ours && !identity->ended && identity->start_ticks == record.start_ticks;
}

}  // namespace

void note_recorder(int pid, const std::string& output) {
  const auto file = run_file();
  const auto identity = platform::process_identity(pid);
  if (!file || !identity) return;
  auto written = platform::write_file_atomically(*file, fmt::format("{} {}\n{}\n", pid, identity->start_ticks, output));
  if (!written) logging::warn(MODULE, "recorder_run_file_not_written", {{"error", written.error()}});
}

void forget_recorder(int pid) {
  const auto file = run_file();
  if (!file) return;
  if (const auto record = read_record(*file); record && record->pid == pid) remove_quietly(*file);
}

bool end_stray_recorder(std::chrono::milliseconds stall) {
  const auto file = run_file();
  if (!file) return false;
  const auto record = read_record(*file);
  if (!record || !still_runs(*record)) {
    remove_quietly(*file);
    return false;
  }
  const auto identity = platform::process_identity(record->pid);
  // Its whole group: the audio recorder's own ffmpeg too.
  const pid_t target = identity && identity->group == record->pid ? -record->pid : record->pid;
  logging::warn(MODULE, "recording_stray_recorder", {{"pid", std::to_string(record->pid)}, {"path", record->output}});
  ::kill(target, SIGTERM);
  auto output = watch_file(record->output);
  bool killed = false;
  const auto poll = std::chrono::milliseconds(50);
  for (auto killed_at = Clock::time_point::max(); still_runs(*record);) {
    const auto now = Clock::now();
    if (!killed && output.still_for(now) >= stall) {
      ::kill(target, SIGKILL);
      killed = true;
      killed_at = now;
    }
    // KILL cannot be refused; this only bounds the wait for a process stuck
    // in the kernel.
    if (killed && now - killed_at >= std::chrono::seconds(2)) break;
    std::this_thread::sleep_for(poll);
  }
  // Unless a new recording has named its own recorder meanwhile.
  forget_recorder(record->pid);
  return true;
}

}  // namespace shotharbor::recording
