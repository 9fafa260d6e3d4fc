/*
 * Guards the one shared recording slot: a start reserves it, the commit fills it with a running
 * recorder, and a cancel or quitting empties it. The functions here reach the state through a
 * RecordingLock, whose release copies three fields into the separately locked recording_files, so
 * a reader of those need not wait for this lock. A start takes two holds with blocking work
 * between them, so a cancel in that gap leaves a flag for the commit to pick up. Ending a recorder
 * goes from a request to a bounded wait and then a kill.
 */
#include "recording/recording_state.hpp"

#include "core/main_window.hpp"
#include "platform/process.hpp"
#include "recording/recorder_run_file.hpp"
#include "recording/recorder_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace shotharbor::recording {

namespace {

void remove_quietly(const std::optional<std::string>& path) {
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

void write_stop_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the path is a symbolic link. A failure is not reported:
  // the recorder then gets no stop file, and end_recorder kills it once its wait is over.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, "stop", 4);
  ::close(fd);
}

}  // namespace

RecordingLock::RecordingLock(SharedState& shared) : shared_(&shared), guard_(shared.recording.lock()) {}

RecordingLock::RecordingLock(SharedState& shared, Locked<RecordingState>::Guard guard)
    : shared_(&shared), guard_(std::move(guard)) {}

RecordingLock::RecordingLock(RecordingLock&& other) noexcept
    : shared_(other.shared_), guard_(std::move(other.guard_)) {
  // Moving from an optional leaves it engaged, so without this reset the moved-from lock's
  // destructor would publish through a guard it no longer owns.
  other.guard_.reset();
}

std::optional<RecordingLock> RecordingLock::try_lock(SharedState& shared) {
  auto guard = shared.recording.try_lock();
  if (!guard) return std::nullopt;
  return RecordingLock(shared, std::move(*guard));
}

RecordingLock::~RecordingLock() {
  if (guard_) publish();
}

void RecordingLock::publish() {
  const RecordingState& state = **guard_;
  // Takes the second lock while the first is held; code that needs both must keep this order, or
  // two threads could wait for each other.
  auto files = shared_->recording_files.lock();
  files->active = state.output_path;
  files->processing = state.processing;
  files->stopping = state.stopping;
}

std::optional<RecordingLock> lock_unless_stopping(SharedState& shared) {
  while (true) {
    if (auto lock = RecordingLock::try_lock(shared)) return lock;
    // A holder that published `stopping` while keeping the lock ends the wait here; without that
    // flag the loop tries again after 2 ms.
    if (shared.recording_files.snapshot().stopping) return std::nullopt;
    // Every other hold is short.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<platform::ChildProcess> take_recorder(RecordingState& state) {
  state.watch.reset();
  return std::exchange(state.recorder, std::nullopt);
}

std::expected<void, RecordingError> ensure_no_active_recording(AppHandle& app) {
  RecordingLock state(app.shared());
  if (state->recorder || state->starting) return std::unexpected(rec_fail(ALREADY_RECORDING, RecordingStage::Start));
  // The lock is released on return, so this mark is what turns a second start away until the
  // commit or abandon_start clears it.
  state->starting = true;
  state->cancel_requested = false;
  return {};
}

void abandon_start(AppHandle& app) {
  RecordingLock state(app.shared());
  state->starting = false;
  state->cancel_requested = false;
}

void request_recorder_stop(platform::ChildProcess& recorder, const std::optional<std::string>& stop_sentinel) {
  if (stop_sentinel) {
    write_stop_file(*stop_sentinel);
  } else {
    recorder.signal(SIGINT);
  }
}

void end_recorder(platform::ChildProcess& recorder, const std::optional<std::string>& stop_sentinel,
                  std::chrono::milliseconds wait) {
  request_recorder_stop(recorder, stop_sentinel);
  // With CANCEL_WAIT of 2000 ms and sleeps of 50 ms, the loop asks about 40 times before the kill.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto state = recorder.try_wait();
    if (!state || state->has_value()) break;  // cannot ask (killed below), or ended and reaped
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reaps nothing more when it has ended.
  recorder.kill_and_wait();
  forget_recorder(recorder.pid());
}

std::expected<void, RecordingError> commit_recording_state(AppHandle& app, platform::ChildProcess recorder,
                                                           const std::string& output_path,
                                                           const std::optional<std::string>& stop_sentinel) {
  RecordingLock state(app.shared());
  state->starting = false;
  // Reads and clears the request under the same lock that cancel_recording sets it with, so a
  // cancel lands either before this commit or on the stored recorder.
  if (std::exchange(state->cancel_requested, false)) {
    // The user cancelled during the check: nothing may keep recording.
    end_recorder(recorder, stop_sentinel, CANCEL_WAIT);
    remove_quietly(output_path);
    remove_quietly(stop_sentinel);
    return std::unexpected(rec_fail(CANCELLED_WHILE_STARTING, RecordingStage::Start));
  }
  state->recorder.emplace(std::move(recorder));
  state->output_path = output_path;
  state->stop_sentinel = stop_sentinel;
  state->paused = false;
  state->started_at = std::chrono::steady_clock::now();
  // Comes last, with the lock still held, so the watch starts on a completely filled state.
  watch_recorder(app, *state);
  return {};
}

std::expected<void, RecordingError> pause_recording(AppHandle& app) {
  auto state = lock_unless_stopping(app.shared());
  if (!state || !(*state)->recorder) return std::unexpected(RecordingError::no_active_recording());
  (*state)->paused = true;
  return {};
}

std::expected<void, RecordingError> resume_recording(AppHandle& app) {
  auto state = lock_unless_stopping(app.shared());
  if (!state || !(*state)->recorder) return std::unexpected(RecordingError::no_active_recording());
  (*state)->paused = false;
  return {};
}

void cancel_recording(AppHandle& app) {
  present_recording_controls(app);
  // A stop under way has the recording already: nothing is left to cancel.
  auto locked = lock_unless_stopping(app.shared());
  if (!locked) return;
  RecordingLock& state = *locked;
  // No recorder is stored yet, so there is nothing to end here; the commit of that start sees the
  // flag and ends its own recorder.
  if (!state->recorder && state->starting) state->cancel_requested = true;
  if (auto recorder = take_recorder(*state)) {
    end_recorder(*recorder, state->stop_sentinel, CANCEL_WAIT);
  }
  // Exchanging leaves the state without a path, so releasing the lock publishes that no file is
  // active.
  remove_quietly(std::exchange(state->output_path, std::nullopt));
  remove_quietly(std::exchange(state->stop_sentinel, std::nullopt));
  state->paused = false;
}

void present_recording_controls(AppHandle& app) {
  app.run_on_main([&app] {
    if (MainWindow* window = app.main_window()) {
      window->unminimize();
      window->show();
      window->set_focus();
    }
  });
}

void stop_recorder_for_exit(SharedState& shared, const FinishWaits& waits) {
  // Waits for the lock outright, unlike a cancel, which gives up while a stop holds it.
  RecordingLock state(shared);
  if (auto recorder = take_recorder(*state)) {
    request_recorder_stop(*recorder, state->stop_sentinel);
    wait_for_capture_process_exit(*recorder, state->output_path.value_or(std::string()), waits);
    forget_recorder(recorder->pid());
  }
  // The file stays: it is offered as a left-over at the next start.
  state->output_path.reset();
  remove_quietly(std::exchange(state->stop_sentinel, std::nullopt));
}

}  // namespace shotharbor::recording
