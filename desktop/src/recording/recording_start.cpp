/*
 * Starts a screen or audio recorder and hands it to the recording controller once it has proved
 * that it writes data. start_recording first lets the controller check that a start is allowed,
 * then does the blocking work in a background task, and ends with either commit or abandon_start.
 * That work picks ffmpeg or the audio helper, gathers the microphone, area and output path it
 * needs, and launches it through spawn_and_verify_alive. Failures travel back as a RecordingError
 * with the stage they belong to.
 */
#include "recording/recording_start.hpp"

#include "core/logging.hpp"
#include "core/task_runtime.hpp"
#include "library/offline_queue.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/file_ops.hpp"
#include "recording/recorder_run_file.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_controls.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace shotharbor::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE = "recording";
// How often the start looks for the recorder's first data; its end is seen
// at once.
constexpr auto START_SIGN_POLL = std::chrono::milliseconds(50);

// A recorder started and seen alive, for the owner to take.
struct Started {
  platform::ChildProcess recorder;
  std::string output;
  // Set for audio recordings only; a recorder run by ffmpeg has none.
  std::optional<std::string> stop_sentinel;
};

std::expected<fs::path, RecordingError> temp_folder() {
  auto folder = platform::paths::temp_dir();
  if (!folder) return std::unexpected(rec_fail(folder.error(), RecordingStage::Start));
  return *folder;
}

void log_recording_start(std::string_view type, bool include_audio, std::string_view backend) {
  logging::info(MODULE, "recording_start",
                {{"recording_type", type}, {"include_audio", include_audio ? "true" : "false"}, {"backend", backend}});
}

std::expected<std::string, RecordingError> microphone_source(const std::optional<std::string>& id) {
  // A pactl that fails or runs past 5 seconds is treated like one that printed nothing, so the
  // caller gets the advice about listing sources instead of a process error.
  auto listed = platform::run_process(platform::linux_form::pactl_sources_call(), {.timeout = std::chrono::seconds(5)});
  const auto sources = platform::linux_form::parse_pactl_sources(listed ? listed->stdout_data : std::string());
  if (auto chosen = platform::linux_form::choose_source(sources, id)) return *chosen;
  return std::unexpected(rec_fail("No microphone input found for ffmpeg. Check that PulseAudio lists one: pactl list sources.",
                                  RecordingStage::Start));
}

std::expected<platform::ScreenArea, RecordingError> select_area(bool window) {
  auto picked = platform::run_process(
      platform::linux_form::slop_call(window),
      {.no_timeout = true, .end_with_us = true, .max_output = platform::linux_form::SELECTION_OUTPUT_LIMIT});
  if (!picked) return std::unexpected(rec_fail(picked.error(), RecordingStage::Start));
  if (picked->output_exceeded) {
    return std::unexpected(
        rec_fail("The selection tool produced more output than any selection", RecordingStage::Start));
  }
  // A non-zero exit and output that does not parse both count as a cancelled selection.
  auto area = picked->success() ? platform::linux_form::parse_slop(picked->stdout_data) : std::nullopt;
  if (!area) return std::unexpected(rec_fail("Selection cancelled", RecordingStage::Start));
  const auto screen = platform::linux_form::screen_size();
  if (!screen) return std::unexpected(rec_fail("No X display to record", RecordingStage::Start));
  // The selection is fitted to the screen's size before use; one that cannot be fitted is reported
  // as too small.
  auto fitted = platform::linux_form::fit_area(*area, screen->first, screen->second);
  if (!fitted) return std::unexpected(rec_fail("The selected area is too small to record", RecordingStage::Start));
  return *fitted;
}

// An empty DISPLAY is treated like an unset one, and both fall back to ":0".
std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' ? display : ":0";
}

std::expected<Started, RecordingError> start_audio() {
  // The helper does the recording, yet ffmpeg must be installed as well, and its absence is
  // reported before any path is made.
  if (!platform::find_ffmpeg()) {
    return std::unexpected(rec_fail(fmt::format("Audio recording requires ffmpeg. Install: {}",
                                                platform::ffmpeg_install_hint()),
                                    RecordingStage::Start));
  }
  auto folder = temp_folder();
  if (!folder) return std::unexpected(folder.error());
  // One id names both the recording and its stop file, so the two can be matched by name.
  const std::string id = offline_queue::new_id();
  // The prefix and ending are those orphan_kind looks for, so a recording left behind by a quit is
  // found again as a left-over.
  const std::string output = (*folder / fmt::format("shotharbor-audio-{}.m4a", id)).string();
  const std::string stop_file = (*folder / fmt::format("shotharbor-stop-{}", id)).string();
  std::error_code ignored;
  // No stop file may exist when the helper starts, since its path is passed as the one to watch
  // for the stop. A missing file is the normal case, so the error is ignored.
  fs::remove(stop_file, ignored);
  auto helper = ensure_audio_helper();
  if (!helper) return std::unexpected(helper.error());
  log_recording_start("audio", true, "recorder");
  auto recorder = spawn_and_verify_alive({*helper, {output, stop_file}}, output);
  if (!recorder) return std::unexpected(recorder.error());
  return Started{std::move(*recorder), output, stop_file};
}

}  // namespace

// Waits until the output has its first byte, the process ends, or `limit` passes, and returns the
// child only in the first case. In the other cases the child has ended and been reaped before the
// error is returned, so a failed start leaves no recorder running.
std::expected<platform::ChildProcess, RecordingError> spawn_and_verify_alive(const platform::ToolCall& call,
                                                                             const std::string& output,
                                                                             std::chrono::milliseconds limit) {
  auto child = platform::ChildProcess::start(call);
  if (!child) return std::unexpected(rec_fail(child.error(), RecordingStage::Start));
  // Noted as soon as the process exists, so that it is on record during the wait too. Each failure
  // path below forgets it again; on success the note stays.
  note_recorder(child->pid(), output);
  const auto began = std::chrono::steady_clock::now();
  // The result has three states: an error means the question itself failed, an empty value means
  // still running, and a filled one holds the end.
  auto state = child->try_wait();
  // Its end is looked for first: a recorder that wrote and died at once did
  // not start.
  while (state && !state->has_value() && size_of(output).value_or(0) == 0 &&
         std::chrono::steady_clock::now() - began < limit) {
    // Sleeps for at most one poll step but wakes at once when the process ends. With a limit of 2
    // s and steps of 50 ms, a silent recorder is looked at about 40 times.
    child->wait_for_end(START_SIGN_POLL);
    state = child->try_wait();
  }
  if (!state) {
    // Never dropped while it may still run.
    child->kill_and_wait();
    forget_recorder(child->pid());
    return std::unexpected(rec_fail(state.error(), RecordingStage::Start));
  }
  // The size is read afresh, so data that arrived just as the limit ran out still counts as a
  // start.
  if (!state->has_value() && size_of(output).value_or(0) == 0) {
    child->kill_and_wait();
    forget_recorder(child->pid());
    logging::error(MODULE, "recording_process_silent", {{"stderr", child->error_output()}});
    // Checked once more after the kill, because the recorder may have written something in its
    // last moments. Only an output without data is removed.
    if (size_of(output).value_or(0) == 0) remove_quietly(output);
    return std::unexpected(rec_fail(
        fmt::format("The recorder wrote nothing in {} s. {}",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count(), RECORDER_REACH_HINT),
        RecordingStage::Start));
  }
  if (!state->has_value()) {
    logging::info(MODULE, "recording_process_alive");
    return std::move(*child);
  }
  // Reached only when the process has already ended, so this does not block; it fetches the exit
  // status for the log and the message.
  const auto status = child->wait();
  forget_recorder(child->pid());
  const std::string errors = child->error_output();
  logging::error(MODULE, "recording_process_died",
                 {{"stage", "process_exited"}, {"code", platform::exit_status_text(status)}, {"stderr", errors}});
  // The log gets the whole error output, the user only its first line with text.
  const std::string line = platform::first_nonblank_line(errors).value_or("unknown error");
  return std::unexpected(rec_fail(fmt::format("Recording stopped immediately (exit {}). {}. {}",
                                              platform::exit_status_text(status), line, RECORDER_REACH_HINT),
                                  RecordingStage::ProcessExited));
}

std::expected<std::string, RecordingError> ensure_audio_helper() {
  std::error_code error;
  // The helper is looked for beside the running program itself, not through PATH or the working
  // directory. If the link cannot be read, `self` is empty and the error test below refuses the
  // bare name.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  const fs::path helper = self.parent_path() / AUDIO_HELPER_NAME;
  if (error || !platform::find_program(helper.string())) {
    return std::unexpected(rec_fail(fmt::format("Audio recorder not found: {}", helper.string()), RecordingStage::Start));
  }
  return helper.string();
}

// Between the owner's check and its commit: everything that blocks.
std::expected<Started, RecordingError> start_recorder(AppHandle& app, const std::string& recording_type,
                                                     bool include_audio, const std::optional<std::string>& audio_input_id) {
  // Audio ignores include_audio and the chosen input, and needs neither a display nor the
  // controls.
  if (recording_type == "audio") return start_audio();

  // A type other than audio, region or window is recorded as the whole screen and logged as
  // "screen".
  const bool area = recording_type == "region" || recording_type == "window";
  if (area && include_audio) {
    return std::unexpected(rec_fail("Window and region capture cannot include the microphone — use Screen mode with "
                                    "audio, or turn off audio.",
                                    RecordingStage::Start));
  }
  const auto ffmpeg = platform::find_ffmpeg();
  if (!ffmpeg) {
    return std::unexpected(rec_fail(include_audio ? fmt::format("Screen + microphone requires ffmpeg. Install: {}",
                                                                platform::ffmpeg_install_hint())
                                                  : fmt::format("Screen recording requires ffmpeg. Install: {}",
                                                                platform::ffmpeg_install_hint()),
                                    RecordingStage::Start));
  }
  std::optional<std::string> microphone;
  // Since area capture with a microphone was refused above, at most one of the microphone lookup
  // and the selection below runs.
  if (include_audio) {
    auto source = microphone_source(audio_input_id);
    if (!source) return std::unexpected(source.error());
    microphone = *source;
  }
  // Left empty for the whole screen.
  std::optional<platform::ScreenArea> selected;
  if (area) {
    auto picked = select_area(recording_type == "window");
    if (!picked) return std::unexpected(picked.error());
    selected = *picked;
  }
  auto folder = temp_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::string output = (*folder / fmt::format("shotharbor-recording-{}.mp4", offline_queue::new_id())).string();
  // Shown only after the selection is done, so a cancelled selection never brings them up, and
  // before ffmpeg starts, so they are there when the recording begins.
  present_recording_controls(app);
  log_recording_start(area ? recording_type : "screen", include_audio, "ffmpeg");
  auto recorder = spawn_and_verify_alive(
      {*ffmpeg, platform::linux_form::x11grab_args(display_name(), selected, microphone, output)}, output);
  if (!recorder) return std::unexpected(recorder.error());
  return Started{std::move(*recorder), output, std::nullopt};
}

// Returns before the recorder is running; the outcome arrives through `done`. `app` and the
// controller are captured by reference, so both must outlive the background task.
void start_recording(AppHandle& app, std::string recording_type, bool include_audio,
                     std::optional<std::string> audio_input_id, std::function<void(std::expected<void, RecordingError>)> done) {
  RecordingController& owner = RecordingController::of(app);
  owner.check_start([&app, &owner, recording_type = std::move(recording_type), include_audio,
                     audio_input_id = std::move(audio_input_id), done = std::move(done)](auto free) {
    // A refused check is passed on unchanged, and neither the task nor abandon_start runs.
    if (!free) {
      done(free);
      return;
    }
    app.tasks().spawn("recording start", [&app, &owner, recording_type, include_audio, audio_input_id, done] {
      // Begins as a failure so that an exception in start_recorder, caught below, still leads to
      // abandon_start and an answer for the caller.
      std::expected<Started, RecordingError> started = std::unexpected(rec_fail("Recording could not start", RecordingStage::Start));
      try {
        started = start_recorder(app, recording_type, include_audio, audio_input_id);
      } catch (const std::exception& e) {
        logging::record_panic(std::string("recording start failed: ") + e.what());
      }
      if (!started) {
        // Unmarked before the answer: a start right after it is not refused.
        owner.abandon_start([done, error = started.error()] { done(std::unexpected(error)); });
        return;
      }
      // Ownership of the running recorder passes to the controller here, together with the paths
      // it needs later to stop it.
      owner.commit(std::move(started->recorder), std::move(started->output), std::move(started->stop_sentinel), done);
    });
  });
}

}  // namespace shotharbor::recording
