#include "recording/recording_state.hpp"

#include "core/main_window.hpp"
#include "platform/process.hpp"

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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, "stop", 4);
  ::close(fd);
}

}  // namespace

std::expected<void, RecordingError> ensure_no_active_recording(AppHandle& app) {
  auto state = app.shared().recording.lock();
  if (state->recorder || state->starting) return std::unexpected(rec_fail(ALREADY_RECORDING, RecordingStage::Start));
  state->starting = true;
  state->cancel_requested = false;
  return {};
}

void abandon_start(AppHandle& app) {
  auto state = app.shared().recording.lock();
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
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto state = recorder.try_wait();
    if (!state) break;              // cannot ask: killed below
    if (state->has_value()) return;  // ended and reaped
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  recorder.kill_and_wait();
}

std::expected<void, RecordingError> commit_recording_state(AppHandle& app, platform::ChildProcess recorder,
                                                           const std::string& output_path,
                                                           const std::optional<std::string>& stop_sentinel) {
  auto state = app.shared().recording.lock();
  state->starting = false;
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
  return {};
}

std::expected<void, RecordingError> pause_recording(AppHandle& app) {
  auto state = app.shared().recording.lock();
  if (!state->recorder) return std::unexpected(RecordingError::no_active_recording());
  state->paused = true;
  return {};
}

std::expected<void, RecordingError> resume_recording(AppHandle& app) {
  auto state = app.shared().recording.lock();
  if (!state->recorder) return std::unexpected(RecordingError::no_active_recording());
  state->paused = false;
  return {};
}

void cancel_recording(AppHandle& app) {
  present_recording_controls(app);
  auto state = app.shared().recording.lock();
  if (!state->recorder && state->starting) state->cancel_requested = true;
  if (auto recorder = std::exchange(state->recorder, std::nullopt)) {
    end_recorder(*recorder, state->stop_sentinel, CANCEL_WAIT);
  }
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

void stop_recorder_for_exit(SharedState& shared, std::chrono::milliseconds wait) {
  auto state = shared.recording.lock();
  if (auto recorder = std::exchange(state->recorder, std::nullopt)) {
    end_recorder(*recorder, state->stop_sentinel, wait);
  }
  // The file stays: it is offered as a left-over at the next start.
  state->output_path.reset();
  remove_quietly(std::exchange(state->stop_sentinel, std::nullopt));
}

}  // namespace shotharbor::recording
