#pragma once
// Uploading a finished recording, streamed from disk; on any upload error it
// is queued (streamed as well) and its files deleted once the queue holds
// its own copy. Shared by the stop and the recovery.

#include "cloud/api.hpp"
#include "core/app_handle.hpp"

#include <expected>
#include <string>

namespace shotharbor::recording {

struct RecordingUpload {
  std::string api_base;
  std::string api_key;
  std::string filename;  // the upload name
  std::string mime_type;
  std::string title;
  bool audio = false;
  bool is_private = false;
  std::string current_path;   // the file sent
  std::string original_path;  // the recorder's file, when a copy replaced it
};

// The new item's id, or the upload's error after the recording was queued
// (or, when queueing failed too, left where it is: then `queue_error`, when
// given, gets the queue's error). An audio recording is first copied into a
// plain M4A (the raw file is sent when that fails).
std::expected<std::string, api::ApiError> upload_recording(AppHandle& app, const RecordingUpload& upload,
                                                           std::string* queue_error = nullptr);

// The current file and, when different, the original; failures ignored.
void delete_recording_files(const std::string& current_path, const std::string& original_path);

}  // namespace shotharbor::recording
