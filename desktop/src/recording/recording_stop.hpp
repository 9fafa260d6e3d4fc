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

// The compact JSON text {"itemId": id}.
std::expected<std::string, RecordingError> stop_recording(AppHandle& app, const StopWaits& waits = {});

}  // namespace shotharbor::recording
