/*
 * Turns a recording error into text for people and for the window. The kind picks the sentence and
 * decides whether the stage is reported at all; the command error joins both in one JSON object.
 */
#include "recording/recording_error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace shotharbor::recording {

std::string_view stage_text(RecordingStage stage) {
  switch (stage) {
    case RecordingStage::Start: return "start";
    case RecordingStage::ProcessExited: return "process_exited";
    case RecordingStage::FileMissing: return "file_missing";
    case RecordingStage::EmptyFile: return "empty_file";
    case RecordingStage::NotConnected: return "not_connected";
    case RecordingStage::Upload: return "upload";
    case RecordingStage::UploadKept: return "upload_kept";
  }
  // Reached only by a value outside the enum. With no default case, a compiler can warn when a new
  // stage lacks its text.
  return "start";
}

std::string RecordingError::to_string() const {
  switch (kind) {
    case Kind::NotConnected: return "Not connected to ShotHarbor";
    case Kind::Failed: return fmt::format("Recording failed: {}", message);
    case Kind::UploadFailed: return fmt::format("Upload failed: {}", message);
    case Kind::NoActiveRecording: return "No active recording";
    case Kind::BeingSaved: return "The recording is already being saved";
  }
  return {};
}

RecordingError rec_fail(std::string_view message, RecordingStage stage) {
  return {RecordingError::Kind::Failed, std::string(message), stage};
}

// The stage field alone is not enough: a missing recording carries Start in it, but is written
// with a null stage because nothing failed to start. As an example, upload_kept("disk full") gives
// {"message":"Upload failed: disk full","stage":"upload_kept"}; the ordered object keeps the
// message first.
std::string to_command_error(const RecordingError& error) {
  nlohmann::ordered_json object;
  object["message"] = error.to_string();
  switch (error.kind) {
    case RecordingError::Kind::Failed: object["stage"] = stage_text(error.stage); break;
    case RecordingError::Kind::NotConnected: object["stage"] = "not_connected"; break;
    case RecordingError::Kind::UploadFailed: object["stage"] = stage_text(error.stage); break;
    case RecordingError::Kind::NoActiveRecording:
    case RecordingError::Kind::BeingSaved: object["stage"] = nullptr; break;
  }
  // Dash and arrows stay UTF-8; invalid bytes become U+FFFD rather than throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace shotharbor::recording
