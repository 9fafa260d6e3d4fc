#pragma once
// Pause, resume and cancel, the window's presentation for the recording
// controls, and the recorder's end at quit. The recording's state itself has
// one owner (recording_controller): these hand it requests and answer when
// it has taken them, never holding a thread meanwhile.

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_error.hpp"

#include <expected>
#include <functional>

namespace shotharbor::recording {

// Answered at once from the published state ("No active recording" without
// a recorder); the mark itself is the owner's to set, in order.
std::expected<void, RecordingError> pause_recording(AppHandle& app);
std::expected<void, RecordingError> resume_recording(AppHandle& app);

// Brings `main` forward, ends the recorder and deletes its files. Fails only
// when a stop already has the recording ("The recording is already being
// saved"): the stop goes on.
void cancel_recording(AppHandle& app, Done done);

// Brings `main` forward for the recording controls (never hidden for recordings).
void present_recording_controls(AppHandle& app);

// Quitting (also on TERM): the live recorders are asked to finish and waited
// for a few seconds (EXIT_FINISH_LIMIT), then killed; what they wrote is
// offered as a left-over at the next start. Blocks the caller.
void stop_recorder_for_exit(SharedState& shared);

}  // namespace shotharbor::recording
