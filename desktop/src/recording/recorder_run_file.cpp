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

#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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

// Starts and ends come from several threads: each change reads and rewrites
// the whole file under this.
std::mutex& run_file_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<fs::path> run_file() {
  auto folder = platform::paths::temp_dir();
  if (!folder) return std::nullopt;
  return *folder / RUN_FILE_NAME;
}

// "<pid> <start ticks>\n<output>\n" per recorder; a record that does not
// read so ends the list.
std::vector<RunRecord> read_records(const fs::path& file) {
  std::vector<RunRecord> records;
  const auto read = platform::read_private_file(file, 64 * 1024);
  if (read.state != platform::ReadState::Read) return records;
  std::istringstream in(read.text);
  for (std::string first, output; std::getline(in, first) && std::getline(in, output);) {
    std::istringstream numbers(first);
    RunRecord record;
    if (!(numbers >> record.pid >> record.start_ticks) || record.pid <= 0) break;
    record.output = std::move(output);
    if (record.pid != ::getpid()) records.push_back(std::move(record));
  }
  return records;
}

void write_records(const fs::path& file, const std::vector<RunRecord>& records) {
  if (records.empty()) {
    remove_quietly(file);
    return;
  }
  std::string text;
  for (const auto& record : records) text += fmt::format("{} {}\n{}\n", record.pid, record.start_ticks, record.output);
  auto written = platform::write_file_atomically(file, text);
  if (!written) logging::warn(MODULE, "recorder_run_file_not_written", {{"error", written.error()}});
}

// The very process the record names, still running.
bool still_runs(const RunRecord& record) {
  const auto identity = platform::process_identity(record.pid);
  return identity && identity->ours && !identity->ended && identity->start_ticks == record.start_ticks;
}

// A stray being ended: TERM sent, KILL once its file stalls.
struct Ending {
  RunRecord record;
  pid_t target;
  decltype(watch_file(fs::path())) output;
  std::optional<Clock::time_point> killed_at;
  bool done = false;
};

}  // namespace

void note_recorder(int pid, const std::string& output) {
  const auto file = run_file();
  const auto identity = platform::process_identity(pid);
  if (!file || !identity) return;
  std::lock_guard lock(run_file_lock());
  auto records = read_records(*file);
  // A record of a process that is gone (or whose pid is reused) is dropped.
  std::erase_if(records, [&](const RunRecord& record) { return record.pid == pid || !still_runs(record); });
  records.push_back({pid, identity->start_ticks, output});
  write_records(*file, records);
}

void forget_recorder(int pid) {
  const auto file = run_file();
  if (!file) return;
  std::lock_guard lock(run_file_lock());
  auto records = read_records(*file);
  const auto erased = std::erase_if(records, [&](const RunRecord& record) { return record.pid == pid; });
  if (erased > 0 || records.empty()) write_records(*file, records);
}

std::size_t end_stray_recorders(std::chrono::milliseconds stall) {
  const auto file = run_file();
  if (!file) return 0;
  std::vector<RunRecord> records;
  {
    std::lock_guard lock(run_file_lock());
    records = read_records(*file);
  }
  std::vector<Ending> ending;
  for (auto& record : records) {
    if (!still_runs(record)) continue;
    const auto identity = platform::process_identity(record.pid);
    // Its whole group: the audio recorder's own ffmpeg too.
    const pid_t target = identity && identity->group == record.pid ? -record.pid : record.pid;
    logging::warn(MODULE, "recording_stray_recorder", {{"pid", std::to_string(record.pid)}, {"path", record.output}});
    ::kill(target, SIGTERM);
    ending.push_back({record, target, watch_file(record.output), std::nullopt, false});
  }
  const auto poll = std::chrono::milliseconds(50);
  for (bool waiting = !ending.empty(); waiting;) {
    waiting = false;
    const auto now = Clock::now();
    for (auto& stray : ending) {
      if (stray.done) continue;
      if (!still_runs(stray.record)) {
        stray.done = true;
        continue;
      }
      if (!stray.killed_at && stray.output.still_for(now) >= stall) {
        ::kill(stray.target, SIGKILL);
        stray.killed_at = now;
      }
      // KILL cannot be refused; this only bounds the wait for a process
      // stuck in the kernel.
      stray.done = stray.killed_at && now - *stray.killed_at >= std::chrono::seconds(2);
      waiting = waiting || !stray.done;
    }
    if (waiting) std::this_thread::sleep_for(poll);
  }
  // Unless a new recording has named its own recorder meanwhile.
  for (const auto& record : records) forget_recorder(record.pid);
  return ending.size();
}

}  // namespace shotharbor::recording
