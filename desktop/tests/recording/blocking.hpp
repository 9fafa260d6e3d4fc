#pragma once
// The recording's requests, waiting for their answers: for tests and
// benchmarks, which run off the task runtime. Never from a runtime thread,
// which the answer may need.

#include "recording/recording_controller.hpp"
#include "recording/recording_controls.hpp"
#include "recording/recording_start.hpp"
#include "recording/recording_stop.hpp"

#include <future>

namespace shotharbor::recording {

template <class T, class Start>
T wait_for_answer(Start&& start) {
  std::promise<T> answer;
  auto future = answer.get_future();
  start([&answer](T value) { answer.set_value(std::move(value)); });
  return future.get();
}

inline std::expected<void, RecordingError> start_recording(AppHandle& app, const std::string& recording_type,
                                                           bool include_audio,
                                                           const std::optional<std::string>& audio_input_id) {
  return wait_for_answer<std::expected<void, RecordingError>>([&](Done done) {
    start_recording(app, recording_type, include_audio, audio_input_id, std::move(done));
  });
}

inline std::expected<std::string, RecordingError> stop_recording(AppHandle& app, const StopWaits& waits = {}) {
  return wait_for_answer<std::expected<std::string, RecordingError>>(
      [&](StopAnswer done) { stop_recording(app, waits, std::move(done)); });
}

inline std::expected<void, RecordingError> cancel_recording(AppHandle& app) {
  return wait_for_answer<std::expected<void, RecordingError>>([&](Done done) { cancel_recording(app, std::move(done)); });
}

}  // namespace shotharbor::recording
