/*
 * Grabs the key combinations named in the settings and maps a press back to its action. A press is
 * compared with the settings' texts, parsed afresh, not with a table kept from registration; after
 * a change of settings register_from_settings must still run to grab the new keys. Quick ask and
 * recording emit an event and show the window, while screenshots go to a background task.
 */
#include "integration/shortcuts.hpp"

#include "capture/capture_feedback.hpp"
#include "capture/capture_upload.hpp"
#include "core/config.hpp"
#include "core/main_window.hpp"
#include "core/task_runtime.hpp"
#include "integration/accelerator.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace shotharbor::shortcuts {

namespace {

// Presses arrive off the main thread; the window is the main thread's.
void show_and_focus(AppHandle& app, std::uint32_t event_time) {
  app.run_on_main([&app, event_time] {
    MainWindow* window = app.main_window();
    if (window == nullptr) return;
    window->show();
    window->set_focus_at(event_time);
  });
}

void spawn_capture(AppHandle& app, std::string mode) {
  // A capture blocks, for a region until the user has chosen, so it must not hold up the press
  // handler. No caller waits for the result, hence a failure is both printed and sent as a status.
  app.tasks().spawn("shortcut capture", [&app, mode = std::move(mode)] {
    auto done = capture::capture_and_upload(app, mode);
    if (done) return;
    const std::string message = fmt::format("Capture failed: {}", done.error().to_string());
    std::fprintf(stderr, "%s\n", message.c_str());
    capture::emit_status(app, message);
  });
}

}  // namespace

void register_from_settings(AppHandle& app) {
  // Old grabs go first, or a combination kept from the last settings could count as taken.
  platform::global_keys::ungrab_all();
  const auto& shortcuts = config::get_settings(app).shortcuts;
  for (const std::string* text : {&shortcuts.captureScreen, &shortcuts.captureRegion, &shortcuts.captureWindow,
                                  &shortcuts.quickAsk, &shortcuts.recordScreen}) {
    if (auto combo = accelerator::parse(*text)) (void)platform::global_keys::grab(*combo);
  }
}

void handle_global_shortcut(AppHandle& app, const platform::KeyCombo& pressed, std::uint32_t event_time) {
  // A copy, so all five comparisons use the same settings even if they change meanwhile.
  const auto shortcuts = config::get_settings(app).shortcuts;
  auto matches = [&](const std::string& text) {
    auto combo = accelerator::parse(text);
    return combo && *combo == pressed;
  };
  // With one accelerator set for both quick ask and a capture, quick ask wins, whichever text was
  // grabbed.
  if (matches(shortcuts.quickAsk)) {
    app.emit("show-quick-ask", nullptr);
    show_and_focus(app, event_time);
  } else if (matches(shortcuts.recordScreen)) {
    app.emit("show-recording", nullptr);
    show_and_focus(app, event_time);
  } else if (matches(shortcuts.captureScreen)) {
    spawn_capture(app, "screen");
  } else if (matches(shortcuts.captureRegion)) {
    spawn_capture(app, "region");
  } else if (matches(shortcuts.captureWindow)) {
    spawn_capture(app, "window");
  }
}

void install_press_handler(AppHandle& app) {
  platform::global_keys::set_press_handler(
      [&app](const platform::KeyCombo& combo, std::uint32_t event_time) { handle_global_shortcut(app, combo, event_time); });
}

void remove_press_handler() { platform::global_keys::set_press_handler(nullptr); }

}  // namespace shotharbor::shortcuts
