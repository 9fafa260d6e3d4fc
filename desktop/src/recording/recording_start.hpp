#pragma once
// Starting a recording: the route by type and sound, the recorder started
// and seen recording, then handed to the recording's owner. The check and the
// commit are the owner's; the blocking part between them (device listing,
// area selection, the wait for the recorder's first data) runs on a runtime
// thread.
//
// Routes: "audio" is our own audio recorder; "region" and "window" record a
// selected area with ffmpeg (never with the microphone); "screen" and any
// other type record the whole screen with ffmpeg, with the microphone when
// asked. Without ffmpeg only audio can be recorded here.

#include "core/app_handle.hpp"
#include "platform/child_process.hpp"
#include "recording/recording_error.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace shotharbor::recording {

// A recorder records once its file holds its first data (ffmpeg writes its
// header with the first frame): no fixed delay tells that on a loaded
// machine. One that wrote nothing by this limit is stuck, and ended.
inline constexpr std::chrono::milliseconds START_SIGN_LIMIT{10000};
inline constexpr std::string_view AUDIO_HELPER_NAME = "shotharbor-record-audio";

// The recorder of `output` started, named in the run file, and running with
// data in `output`; a recorder that died first gives "Recording stopped
// immediately (exit …)" at stage process_exited; one that wrote nothing
// within `limit`, or whose state cannot be asked, is killed and reaped.
std::expected<platform::ChildProcess, RecordingError> spawn_and_verify_alive(
    const platform::ToolCall& call, const std::string& output, std::chrono::milliseconds limit = START_SIGN_LIMIT);

// The audio recorder installed beside this program.
std::expected<std::string, RecordingError> ensure_audio_helper();

void start_recording(AppHandle& app, std::string recording_type, bool include_audio,
                     std::optional<std::string> audio_input_id, std::function<void(std::expected<void, RecordingError>)> done);

}  // namespace shotharbor::recording
