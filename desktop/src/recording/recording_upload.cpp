/*
 * Sends a finished recording to the service and falls back to the offline queue when that fails.
 * The local files are deleted after either one succeeds; if both fail they stay on disk. The
 * caller gets the upload's own result in each case.
 */
#include "recording/recording_upload.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/library_refresh.hpp"
#include "library/offline_queue.hpp"
#include "recording/recording_finalize.hpp"

#include <filesystem>

namespace shotharbor::recording {

void delete_recording_files(const std::string& current_path, const std::string& original_path) {
  std::error_code ignored;
  std::filesystem::remove(current_path, ignored);
  if (!original_path.empty() && original_path != current_path) std::filesystem::remove(original_path, ignored);
}

std::expected<std::string, api::ApiError> upload_recording(AppHandle& app, const RecordingUpload& given,
                                                           std::string* queue_error) {
  // A copy, because the audio step below replaces current_path and the caller's description must
  // stay unchanged.
  RecordingUpload upload = given;
  // The service reads an audio file's length from its header: it gets a
  // plain M4A, not the recorder's fragments.
  if (upload.audio) upload.current_path = plain_audio_or_raw(upload.current_path);
  const api::FileContent content{upload.current_path};
  auto id = api::post_capture_file(upload.api_base, upload.api_key, upload.filename, upload.mime_type, content,
                                   upload.title, upload.is_private);
  if (id) {
    delete_recording_files(upload.current_path, upload.original_path);
    library_refresh::after_save(app);
    return id;
  }
  // A refused key marks the account for reconnecting, but the recording is still queued below like
  // after other errors.
  if (id.error().kind == api::ApiErrorKind::Unauthorized) auth_store::mark_needs_reconnect(app);
  auto queued = upload.audio
                    ? offline_queue::queue_file(upload.filename, upload.mime_type, content, upload.is_private)
                    : offline_queue::queue_video(upload.filename, content, upload.is_private);
  // Not queued: the files stay and are offered as a left-over.
  if (queued) {
    delete_recording_files(upload.current_path, upload.original_path);
  } else if (queue_error) {
    *queue_error = queued.error();
  }
  // Still the upload's error even when queueing worked; a caller tells the two apart by whether
  // queue_error was filled.
  return id;
}

}  // namespace shotharbor::recording
