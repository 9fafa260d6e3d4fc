#pragma once
// Stopping the recording: the recorder finishes its file, a screen recording
// is made playable in browsers and marked (not for the "vault" tier), and the
// file is uploaded from disk, or queued when the upload fails.

#include "core/app_handle.hpp"
#include "recording/recording_error.hpp"
#include "recording/recording_finalize.hpp"

#include <expected>
#include <string>

namespace shotharbor::recording {

struct StopWaits {
  FinishWaits finish;
  ReadyWaits ready;
  PostWaits post;
};

// Where a stop's time went, for the benchmark.
struct StopTimings {
  std::chrono::milliseconds finish{0}, remux{0}, watermark{0}, probe{0}, upload{0}, total{0};
};

// The compact JSON text {"itemId": id}.
std::expected<std::string, RecordingError> stop_recording(AppHandle& app, const StopWaits& waits = {},
                                                          StopTimings* timings = nullptr);

}  // namespace shotharbor::recording
