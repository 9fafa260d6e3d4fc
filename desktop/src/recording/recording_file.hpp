#pragma once
// A finished recording on disk: whether it can be uploaded, and its upload
// name. Shared by the stop and the recovery of left-overs. The file is never
// read into memory: uploads and the queue stream it from disk.

#include "cloud/api.hpp"
#include "recording/recording_error.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace shotharbor::recording {

// A regular file (not a link) with at least one byte, answered as streamed
// content; stage file_missing when it cannot be looked at, empty_file when
// it holds nothing.
std::expected<api::FileContent, RecordingStage> read_recording_file(const std::string& path);

// Whether ffprobe (when installed) can read the media; true without ffprobe.
bool media_is_readable(const std::string& path);

// "audio-<ms>.m4a", or "recording-<ms>.<ext of path>" ("mov" without one).
std::string recording_upload_filename(const std::string& path, bool audio,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

bool is_audio_path(std::string_view path);

}  // namespace shotharbor::recording
