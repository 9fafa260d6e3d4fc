#pragma once
// Stopping the recording: the recorder finishes its file, a screen recording
// is made playable in browsers and marked (not for the "vault" tier), and the
// file is uploaded from disk, or queued when the upload fails.

#include "core/app_handle.hpp"
#include "recording/recording_error.hpp"
#include "recording/recording_finalize.hpp"

#include <expected>
#include <functional>
#include <string>

namespace shotharbor::recording {

struct StopWaits {
  FinishWaits finish;
  PostWaits post;
};

// An upload that failed when the queue could not take the recording either:
// nothing retries it, and it stays as a left-over to recover.
RecordingError not_queued(const std::string& upload_error, const std::string& queue_error);

// The stop's answer when the recorder ended before it wrote anything.
inline constexpr std::string_view TOO_SHORT_TO_KEEP = "The recording was too short to keep";

// The compact JSON text {"itemId": id}.
using StopAnswer = std::function<void(std::expected<std::string, RecordingError>)>;
// The recorder is ended by the recording's owner without holding a thread;
// what follows its end runs on a runtime thread.
void stop_recording(AppHandle& app, const StopWaits& waits, StopAnswer done);

}  // namespace shotharbor::recording
