/*
 * Turns a stop request into an uploaded recording and one answer to the caller. The recording's
 * owner ends the recorder first and hands over its output path and error text; a runtime task then
 * checks the file, remuxes and marks it if it is video, and uploads it. The stages run in that
 * order because each works on the file the one before it left in `current`. Errors come back as
 * values and exceptions are turned into one, so the owner can release the files before the answer
 * goes out.
 */
#include "recording/recording_stop.hpp"

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/task_runtime.hpp"
#include "platform/child_process.hpp"
#include "platform/notifications.hpp"
#include "platform/screen_recorder.hpp"
#include "library/file_ingest.hpp"
#include "recording/file_ops.hpp"
#include "recording/recorder_end.hpp"
#include "recording/recording_file.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_controls.hpp"
#include "recording/recording_upload.hpp"
#include "recording/watermark.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace shotharbor::recording {

namespace {

constexpr std::string_view MODULE = "recording";
using Clock = std::chrono::steady_clock;

// Units are decimal and lower bounds inclusive: 999,999 bytes give "0-1mb", 1,000,000 give
// "1-10mb" and 50,000,000 give "50mb+".
std::string size_bucket(std::uintmax_t bytes) {
  if (bytes < 1'000'000) return "0-1mb";
  if (bytes < 10'000'000) return "1-10mb";
  if (bytes < 50'000'000) return "10-50mb";
  return "50mb+";
}

// Whole milliseconds, cut off rather than rounded: 1,999 microseconds give "1".
std::string ms(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// After the recorder was reaped: its file is final. Blocking (the file's
// checks, ffmpeg, the upload), so on a runtime thread.
std::expected<std::string, RecordingError> finish_stop(AppHandle& app, const StoppedRecorder& stopped,
                                                      const StopWaits& waits, Clock::time_point started) {
  const auto finished = Clock::now();
  std::string api_base, api_key, tier;
  {
    // The account is copied inside its own block so that its lock is not held through ffmpeg and
    // the upload, which can take long. The values stay as they were at this moment even if the
    // account changes meanwhile.
    auto account = app.shared().app.lock();
    if (!account->connected || !account->api_key) {
      logging::error(MODULE, "recording_failed", {{"stage", "not_connected"}});
      return std::unexpected(RecordingError::not_connected());
    }
    api_key = *account->api_key;
    api_base = account->api_base;
    tier = account->tier;
  }
  if (!stopped.output) return std::unexpected(RecordingError::no_active_recording());
  const auto& output = stopped.output;
  const std::string& recorder_errors = stopped.errors;

  // A size that cannot be read counts as 0, so a missing file and an empty one take the same path;
  // the recorder's error text then tells the cases apart.
  if (size_of(*output).value_or(0) == 0) {
    logging::error(MODULE, "recording_failed", {{"stage", "file_missing"}, {"path", *output}});
    // Asked before the recorder's first error line is used, so a full disk is named as such
    // instead of being reported as a general recorder error.
    if (disk_full_for(*output, recorder_errors)) {
      return std::unexpected(rec_fail(DISK_FULL_NOTHING_WRITTEN, RecordingStage::FileMissing));
    }
    // The recorder's own first error, when it wrote one, is the real cause;
    // without one it only had nothing to write yet.
    const auto cause = platform::first_nonblank_line(recorder_errors);
    if (!cause) return std::unexpected(rec_fail(TOO_SHORT_TO_KEEP, RecordingStage::EmptyFile));
    return std::unexpected(rec_fail(
        fmt::format("Recording was cancelled or the file was not created. {}. {}", *cause, RECORDER_REACH_HINT),
        RecordingStage::FileMissing));
  }
  const bool audio = is_audio_path(*output);
  std::string current = *output;
  auto remuxed_at = Clock::now();
  // Both times start equal, so an audio recording, which skips the block below, logs a
  // watermark_ms of 0.
  auto marked_at = remuxed_at;
  if (!audio) {
    current = playable_or_raw(current, MODULE, "recording_finalize_failed_fallback_to_raw", waits.post);
    remuxed_at = Clock::now();
    if (tier != "vault") {
      if (const auto ffmpeg = platform::find_ffmpeg()) {
        // An error leaves `current` as it was, and a failed ffmpeg run answers the input path, so
        // neither outcome ends the stop.
        if (auto marked = apply_watermark(*ffmpeg, current, waits.post)) current = *marked;
      }
    }
    marked_at = Clock::now();
  }

  // Checks the file again under its present name, since remuxing and marking may have replaced the
  // one whose size was tested above.
  auto content = read_recording_file(current);
  if (!content) {
    if (content.error() == RecordingStage::EmptyFile) {
      return std::unexpected(rec_fail("Recording was cancelled or empty", RecordingStage::EmptyFile));
    }
    return std::unexpected(rec_fail("Could not read recording file", RecordingStage::FileMissing));
  }
  // A file the recorder could not finish is kept as a left-over, not sent.
  if (!media_is_readable(current)) {
    logging::error(MODULE, "recording_failed", {{"stage", "file_missing"}, {"path", current}});
    return std::unexpected(rec_fail(disk_full_for(current, recorder_errors)
                                        ? "Recording file is incomplete or damaged: the disk is full"
                                        : "Recording file is incomplete or damaged",
                                    RecordingStage::FileMissing));
  }
  // Measured before the upload, because upload_recording deletes the files once they are sent or
  // queued and the log lines below still need the size.
  const auto bytes = size_of(current).value_or(0);

  app.emit("capture-status", {{"message", audio ? "Uploading audio..." : "Uploading recording..."}});
  RecordingUpload upload;
  upload.api_base = api_base;
  upload.api_key = api_key;
  upload.filename = recording_upload_filename(current, audio);
  upload.audio = audio;
  upload.mime_type = audio ? "audio/mp4" : api::capture_video_mime(upload.filename);
  upload.title = audio ? api::upload_file_title(upload.filename) : api::capture_video_title(upload.filename);
  upload.is_private = config::get_settings(app).capturePrivate;
  upload.current_path = current;
  // Passed beside current_path so that the cleanup after the upload can also remove the recorder's
  // own file when a copy took its place.
  upload.original_path = *output;
  const auto upload_started = Clock::now();
  std::string queue_error;
  auto id = upload_recording(app, upload, &queue_error);
  if (!id) {
    const std::string text = id.error().to_string();
    logging::error(MODULE, "recording_failed", {{"stage", "upload"}, {"message", text}, {"bytes", std::to_string(bytes)}});
    // Text in queue_error means that both the upload and the queue failed, so the files are still
    // there. When it is empty the recording was queued, and the answer carries just the upload's
    // error.
    if (!queue_error.empty()) return std::unexpected(not_queued(text, queue_error));
    return std::unexpected(RecordingError::upload_failed(text));
  }
  logging::info(MODULE, "recording_uploaded",
                {{"item_id", *id},
                 {"bytes", std::to_string(bytes)},
                 {"ms", ms(Clock::now() - started)},
                 {"bucket", size_bucket(bytes)},
                 {"finish_ms", ms(finished - started)},
                 {"remux_ms", ms(remuxed_at - finished)},
                 {"watermark_ms", ms(marked_at - remuxed_at)},
                 {"upload_ms", ms(Clock::now() - upload_started)}});
  app.emit("capture-status", {{"message", audio ? "Audio saved!" : "Recording saved!"}});
  app.emit("recording-state", {{"state", "stopped"}});
  if (audio) {
    platform::notify("Audio saved", "Your audio recording was uploaded to ShotHarbor");
  } else {
    platform::notify("Recording saved", "Your screen recording was uploaded to ShotHarbor");
  }
  // The serializer quotes and escapes the id, so the answer stays valid JSON whatever characters
  // the id holds.
  return nlohmann::ordered_json{{"itemId", *id}}.dump();
}

// Whatever `finish` throws still answers the page (the view must not stay
// in its processing phase): the recording is kept as a left-over.
template <class Finish>
std::expected<std::string, RecordingError> finish_or_keep(Finish&& finish) {
  // Stays as the text when something not derived from std::exception is thrown, as that carries no
  // message to read.
  std::string what = "unknown error";
  try {
    return finish();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logging::error(MODULE, "recording_failed", {{"stage", "upload_kept"}, {"message", what}});
  return std::unexpected(RecordingError::upload_kept(
      fmt::format("The recording could not be saved ({}): it was kept as a left-over to recover", what)));
}

}  // namespace

RecordingError not_queued(const std::string& upload_error, const std::string& queue_error) {
  // The queue's error text picks the wording: a full disk gets its own sentence, while another
  // error is quoted in brackets. Both begin with the upload's error.
  return RecordingError::upload_kept(
      file_ingest::is_disk_full(queue_error)
          ? fmt::format("{}. The disk is full, so the recording could not be queued for a retry: it was kept as a "
                        "left-over to recover",
                        upload_error)
          : fmt::format("{}. The recording could not be queued for a retry ({}): it was kept as a left-over to recover",
                        upload_error, queue_error));
}

void stop_recording(AppHandle& app, const StopWaits& waits, StopAnswer done) {
  // Taken before the owner is asked, so finish_ms covers the recorder's end and the total covers
  // the whole stop.
  const auto started = Clock::now();
  present_recording_controls(app);
  RecordingController& owner = RecordingController::of(app);
  // The callback passes the work on to a task at once, so the file checks, ffmpeg and upload do
  // not block the thread it is called on. `app` and `owner` are held by reference and must outlive
  // that task.
  owner.stop(waits.finish, [&app, &owner, waits, started, done = std::move(done)](StoppedRecorder stopped) {
    app.tasks().spawn("recording stop", [&app, &owner, waits, started, done, stopped = std::move(stopped)] {
      auto result = finish_or_keep([&] { return finish_stop(app, stopped, waits, started); });
      // Without an output path there are no files to release, so the answer goes out directly.
      if (!stopped.output) {
        done(std::move(result));
        return;
      }
      // Its files are left-overs again, or gone, before the answer.
      owner.release(*stopped.output, [done, result = std::move(result)] { done(result); });
    });
  });
}

}  // namespace shotharbor::recording
