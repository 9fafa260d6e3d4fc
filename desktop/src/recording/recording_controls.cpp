/*
 * Passes requests on to the recording's owner and keeps no recording state here. Pause and resume
 * get their answer from the published snapshot, while a cancel is answered later through its
 * callback.
 */
#include "recording/recording_controls.hpp"

#include "core/main_window.hpp"

namespace shotharbor::recording {

namespace {

// The snapshot can be out of date once the owner takes the mark. A recorder that ended in between
// leaves nothing to mark, yet the caller was already told it succeeded.
std::expected<void, RecordingError> mark_paused(AppHandle& app, bool paused) {
  if (!app.shared().recording.snapshot().running) return std::unexpected(RecordingError::no_active_recording());
  RecordingController::of(app).set_paused(paused);
  return {};
}

}  // namespace

std::expected<void, RecordingError> pause_recording(AppHandle& app) { return mark_paused(app, true); }

std::expected<void, RecordingError> resume_recording(AppHandle& app) { return mark_paused(app, false); }

void cancel_recording(AppHandle& app, Done done) {
  present_recording_controls(app);
  RecordingController::of(app).cancel(std::move(done));
}

void present_recording_controls(AppHandle& app) {
  // `app` is captured by reference, so it must still exist when the main thread runs this.
  app.run_on_main([&app] {
    if (MainWindow* window = app.main_window()) {
      window->unminimize();
      window->show();
      window->set_focus();
    }
  });
}

void stop_recorder_for_exit(SharedState& shared) {
  // No owner yet: nothing was ever recorded.
  if (RecordingOwner* owner = shared.recording_owner.load()) owner->stop_for_exit();
}

}  // namespace shotharbor::recording
