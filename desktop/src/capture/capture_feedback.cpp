#include "capture/capture_feedback.hpp"

#include "core/task_runtime.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"
#include "platform/screenshot.hpp"

#include <chrono>
#include <string>

namespace shotharbor::capture {

namespace {
// The sound lasts well under a second; a player that hangs is ended.
constexpr std::chrono::milliseconds SOUND_TIMEOUT{std::chrono::seconds(5)};
}  // namespace

void emit_status(AppHandle& app, std::string_view message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = message;
  app.emit(STATUS_EVENT, payload);
}

void maybe_notify(AppHandle& app, const Settings& settings, std::string_view title, std::string_view body) {
  if (!settings.notifications) return;
  app.tasks().spawn("capture notification",
                    [title = std::string(title), body = std::string(body)] { platform::notify(title, body); });
}

void play_capture_sound_if_enabled(AppHandle& app, const Settings& settings) {
  if (!settings.captureSound) return;
  app.tasks().spawn("capture sound",
                    [] { (void)platform::run_process(platform::capture_sound_call(), {.timeout = SOUND_TIMEOUT}); });
}

}  // namespace shotharbor::capture
