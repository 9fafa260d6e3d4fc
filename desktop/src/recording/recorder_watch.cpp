#include "recording/recorder_watch.hpp"

#include "core/logging.hpp"
#include "recording/recorder_run_file.hpp"
#include "recording/recording_state.hpp"

#include <fmt/format.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace shotharbor::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE = "recording";
// Less room than this on the recording's disk counts as full: a recorder
// cannot write a frame into it.
constexpr std::uintmax_t NO_ROOM_BYTES = 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool mentions(std::string_view errors, std::initializer_list<std::string_view> words) {
  const std::string text = lower(errors);
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

std::string clock_text(std::chrono::seconds recorded) {
  const auto total = std::max<std::int64_t>(0, recorded.count());
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

std::uintmax_t file_size_or_zero(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

void remove_quietly(const std::optional<std::string>& path) {
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

// Never blocks on the lock: whoever holds it may be dropping this watch,
// which asks us to return then.
std::optional<RecordingLock> lock_unless_dropped(SharedState& shared, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (auto lock = RecordingLock::try_lock(shared)) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// On the watch's thread, once the recorder `pid` has ended by itself.
void on_recorder_ended(AppHandle& app, int pid, const std::stop_token& stop) {
  auto lock = lock_unless_dropped(app.shared(), stop);
  if (!lock) return;
  RecordingState& state = **lock;
  if (!state.recorder || state.recorder->pid() != pid) return;
  // The watch itself stays in the state until the next recording replaces
  // it: a thread cannot join itself.
  auto recorder = std::exchange(state.recorder, std::nullopt);
  const auto status = recorder->wait();
  const std::string errors = recorder->error_output();
  recorder.reset();
  forget_recorder(pid);
  const auto output = std::exchange(state.output_path, std::nullopt);
  remove_quietly(std::exchange(state.stop_sentinel, std::nullopt));
  state.paused = false;
  const auto recorded = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at);
  // From here on its file is a left-over like any other.
  lock.reset();

  const bool kept = output && file_size_or_zero(*output) > 0;
  const bool disk_full = disk_full_for(output.value_or(std::string()), errors);
  const std::string message = recorder_end_message(errors, disk_full, recorded, kept);
  logging::error(MODULE, "recording_recorder_ended",
                 {{"code", platform::exit_status_text(status)}, {"stderr", errors}, {"message", message}});
  app.emit("recording-state", {{"state", "ended"}, {"message", message}});
}

}  // namespace

void watch_recorder(AppHandle& app, RecordingState& state) {
  if (!state.recorder) return;
  const int pid = state.recorder->pid();
  state.watch = std::make_unique<platform::ExitWatch>(
      pid, [&app, pid](std::stop_token stop) { on_recorder_ended(app, pid, stop); });
}

std::string recorder_end_message(std::string_view errors, bool disk_full, std::chrono::seconds recorded, bool kept) {
  std::string cause;
  if (disk_full) {
    cause = "The disk is full";
  } else if (mentions(errors, {"x server", "xcb", "display"})) {
    cause = "The display was lost";
  } else if (mentions(errors, {"pulse", "sound server"})) {
    cause = "The sound server was lost";
  } else if (auto line = platform::first_nonblank_line(errors)) {
    cause = fmt::format("The recorder stopped ({})", *line);
  } else {
    cause = "The recorder stopped";
  }
  return kept ? fmt::format("{}: the recording stopped at {} and was kept", cause, clock_text(recorded))
              : fmt::format("{}: the recording stopped at {} and nothing was kept", cause, clock_text(recorded));
}

bool disk_full_for(const fs::path& file, std::string_view errors) {
  if (mentions(errors, {"no space left on device", "disk quota exceeded"})) return true;
  if (file.empty()) return false;
  struct statvfs disk {};
  if (::statvfs(file.parent_path().c_str(), &disk) != 0) return false;
  return static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize < NO_ROOM_BYTES;
}

}  // namespace shotharbor::recording
