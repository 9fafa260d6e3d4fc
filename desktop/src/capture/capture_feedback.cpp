/*
 * Tells the user about a capture through a status event and, when the passed settings allow, a
 * notification and a sound.
 */
#include "capture/capture_feedback.hpp"

#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "platform/screenshot.hpp"

namespace shotharbor::capture {

void emit_status(AppHandle& app, std::string_view message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = message;
  app.emit(STATUS_EVENT, payload);
}

void maybe_notify(const Settings& settings, std::string_view title, std::string_view body) {
  if (settings.notifications) platform::notify(title, body);
}

void play_capture_sound_if_enabled(const Settings& settings) {
  // The result is discarded, so a sound that cannot start does not change the capture's outcome.
  if (settings.captureSound) (void)platform::spawn_detached(platform::capture_sound_call());
}

}  // namespace shotharbor::capture
