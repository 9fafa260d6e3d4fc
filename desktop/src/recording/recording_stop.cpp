#include "recording/recording_stop.hpp"

#include "core/config.hpp"
#include "core/logging.hpp"
#include "platform/child_process.hpp"
#include "platform/notifications.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/recorder_run_file.hpp"
#include "recording/recorder_watch.hpp"
#include "recording/recording_file.hpp"
#include "recording/recording_state.hpp"
#include "recording/recording_upload.hpp"
#include "recording/watermark.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace shotharbor::recording {

namespace {

constexpr std::string_view MODULE = "recording";
using Clock = std::chrono::steady_clock;

std::string size_bucket(std::uintmax_t bytes) {
  if (bytes < 1'000'000) return "0-1mb";
  if (bytes < 10'000'000) return "1-10mb";
  if (bytes < 50'000'000) return "10-50mb";
  return "50mb+";
}

std::string ms_since(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The recording's files are the stop's until it ends (marked under the lock
// that took them): the left-over commands leave them alone meanwhile.
class Processing {
 public:
  Processing(AppHandle& app, std::string stem) : app_(app), stem_(std::move(stem)) {}
  ~Processing() { RecordingLock(app_.shared())->processing.erase(stem_); }

 private:
  AppHandle& app_;
  std::string stem_;
};

std::string stem_of(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / p.stem()).string();
}

}  // namespace

std::expected<std::string, RecordingError> stop_recording(AppHandle& app, const StopWaits& waits) {
  const auto started = Clock::now();
  present_recording_controls(app);

  std::string api_base, api_key, tier;
  std::optional<std::string> output;
  std::optional<Processing> processing;
  bool reaped = false;
  std::string recorder_errors;
  {
    RecordingLock state(app.shared());
    const auto sentinel = std::exchange(state->stop_sentinel, std::nullopt);
    if (auto recorder = take_recorder(*state)) {
      // The main thread's commands answer meanwhile without waiting for us.
      state->stopping = true;
      state.publish();
      request_recorder_stop(*recorder, sentinel);
      wait_for_capture_process_exit(*recorder, state->output_path.value_or(std::string()), waits.finish);
      forget_recorder(recorder->pid());
      recorder_errors = recorder->error_output();
      reaped = true;
      state->stopping = false;
    }
    output = std::exchange(state->output_path, std::nullopt);
    state->paused = false;
    if (output) state->processing.insert(stem_of(*output));
    auto account = app.shared().app.lock();
    if (!account->connected || !account->api_key) {
      if (output) state->processing.erase(stem_of(*output));
      logging::error(MODULE, "recording_failed", {{"stage", "not_connected"}});
      return std::unexpected(RecordingError::not_connected());
    }
    api_key = *account->api_key;
    api_base = account->api_base;
    tier = account->tier;
  }
  if (!output) return std::unexpected(RecordingError::no_active_recording());
  processing.emplace(app, stem_of(*output));
  const auto finished = Clock::now();

  // A reaped recorder writes no more: its file is final, no need to watch it settle.
  std::error_code size_error;
  const bool ready = reaped ? std::filesystem::file_size(*output, size_error) > 0 && !size_error
                            : wait_for_recording_file_ready(*output, waits.ready);
  if (!ready) {
    logging::error(MODULE, "recording_failed", {{"stage", "file_missing"}, {"path", *output}});
    if (disk_full_for(*output, recorder_errors)) {
      return std::unexpected(rec_fail(DISK_FULL_NOTHING_WRITTEN, RecordingStage::FileMissing));
    }
    // The recorder's own first error, when it wrote one, is the real cause.
    const auto cause = platform::first_nonblank_line(recorder_errors);
    return std::unexpected(rec_fail(cause ? fmt::format("Recording was cancelled or the file was not created. {}. {}",
                                                        *cause, RECORDER_REACH_HINT)
                                          : fmt::format("Recording was cancelled or the file was not created. {}",
                                                        RECORDER_REACH_HINT),
                                    RecordingStage::FileMissing));
  }
  const bool audio = is_audio_path(*output);
  std::string current = *output;
  auto remuxed_at = Clock::now();
  auto marked_at = remuxed_at;
  if (!audio) {
    current = playable_or_raw(current, MODULE, "recording_finalize_failed_fallback_to_raw", waits.post);
    remuxed_at = Clock::now();
    if (tier != "vault") {
      if (const auto ffmpeg = platform::find_ffmpeg()) {
        if (auto marked = apply_watermark(*ffmpeg, current, waits.post)) current = *marked;
      }
    }
    marked_at = Clock::now();
  }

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
  const auto bytes = std::filesystem::file_size(current, size_error);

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
  upload.original_path = *output;
  const auto upload_started = Clock::now();
  auto id = upload_recording(app, upload);
  if (!id) {
    const std::string text = id.error().to_string();
    logging::error(MODULE, "recording_failed", {{"stage", "upload"}, {"message", text}, {"bytes", std::to_string(bytes)}});
    return std::unexpected(RecordingError::upload_failed(text));
  }
  auto ms = [](Clock::duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  logging::info(MODULE, "recording_uploaded",
                {{"item_id", *id},
                 {"bytes", std::to_string(bytes)},
                 {"ms", ms_since(started)},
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
  return nlohmann::ordered_json{{"itemId", *id}}.dump();
}

}  // namespace shotharbor::recording
