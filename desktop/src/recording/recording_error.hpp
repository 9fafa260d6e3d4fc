#pragma once
// The recording module's one error type, and the JSON text with which the
// start and the stop fail: {"message","stage"}, compact.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace shotharbor::recording {

// Where a recording failed, for the recording view.
// UploadKept: the upload failed and the queue could not take the recording
// either, so nothing retries it: it stays as a left-over to recover.
enum class RecordingStage : std::uint8_t { Start, ProcessExited, FileMissing, EmptyFile, NotConnected, Upload, UploadKept };

std::string_view stage_text(RecordingStage stage);

// What to look at when a recorder made nothing: X11 asks no permission to
// record, so it is ffmpeg's reach of the display and of the sound server.
inline constexpr std::string_view RECORDER_REACH_HINT =
    "Check that ffmpeg can reach the X display and, for audio, the PulseAudio microphone.";

struct RecordingError {
  // BeingSaved: a cancel came while a stop has the recording; the stop goes on.
  enum class Kind { NotConnected, Failed, UploadFailed, NoActiveRecording, BeingSaved };
  Kind kind = Kind::Failed;
  std::string message;  // Failed: the inner text; UploadFailed: the service error's log text
  RecordingStage stage = RecordingStage::Start;

  static RecordingError not_connected() { return {Kind::NotConnected, {}, RecordingStage::NotConnected}; }
  static RecordingError upload_failed(std::string text) {
    return {Kind::UploadFailed, std::move(text), RecordingStage::Upload};
  }
  // `text` says why the queue could not take it.
  static RecordingError upload_kept(std::string text) {
    return {Kind::UploadFailed, std::move(text), RecordingStage::UploadKept};
  }
  static RecordingError no_active_recording() { return {Kind::NoActiveRecording, {}, RecordingStage::Start}; }
  static RecordingError being_saved() { return {Kind::BeingSaved, {}, RecordingStage::Start}; }

  // "Recording failed: {}", "Upload failed: {}", ...
  std::string to_string() const;
  bool operator==(const RecordingError&) const = default;
};

RecordingError rec_fail(std::string_view message, RecordingStage stage);

// The compact JSON text {"message": to_string(), "stage": text or null}.
std::string to_command_error(const RecordingError& error);

}  // namespace shotharbor::recording
