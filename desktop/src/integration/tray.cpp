/*
 * Sets up the tray icon and carries out its menu. setup_tray writes the icon files and shows the
 * icon with the entries of menu_entries; a chosen entry comes back by its id to handle_menu_event,
 * which ties ids to actions. Captures and the update check run as background tasks, since they can
 * take long, while the other actions are started directly. The handler returns no result, so those
 * tasks report through status messages.
 */
#include "integration/tray.hpp"

#include "build_config.hpp"
#include "capture/capture_upload.hpp"
#include "capture/capture_feedback.hpp"
#include "core/cleanup.hpp"
#include "core/logging.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "core/updates.hpp"
#include "integration/presentation.hpp"
#include "integration/tray_icon.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"

#include <fmt/format.h>

namespace shotharbor::tray {

namespace {

constexpr std::size_t COPIED_LOG_LINES = 200;

// The event goes out first, ahead of the posted presentation.
void emit_then_present(AppHandle& app, std::string_view event, std::uint32_t event_time) {
  app.emit(event, nullptr);
  present_main_window(app, false, event_time);
}

void spawn_capture(AppHandle& app, std::string mode) {
  // The capture reports its progress itself; a returned error is not shown.
  app.tasks().spawn("tray capture", [&app, mode = std::move(mode)] { (void)capture::capture_and_upload(app, mode); });
}

// A hidden window is presented near the tray rather than centred. While there is no main window
// the entry does nothing.
void toggle_main_window(AppHandle& app, std::uint32_t event_time) {
  MainWindow* window = app.main_window();
  if (window == nullptr) return;
  if (window->is_visible()) {
    window->hide();
  } else {
    present_main_window(app, false, event_time);
  }
}

}  // namespace

// The list is built on the first call and then shared by reference. An entry that is to act needs
// a branch for its id in handle_menu_event: an id without one is silently ignored.
const std::vector<platform::StatusMenuEntry>& menu_entries() {
  static const std::vector<platform::StatusMenuEntry> ENTRIES{
      {std::string(TOGGLE_ID), "Show/Hide ShotHarbor"},
      {"quick_ask", "Just Ask  Ctrl+Shift+A"},
      {"", ""},
      {"capture_screen", "Capture Screen  Ctrl+Shift+C"},
      {"capture_region", "Capture Region  Ctrl+Shift+R"},
      {"capture_window", "Screenshot Window  Ctrl+Shift+W"},
      {"record_screen", "Record Screen Video  Ctrl+Shift+V"},
      {"", ""},
      {"open_library", "Open Library"},
      {"preferences", "Preferences..."},
      {"", ""},
      {"check_updates", "Check for Updates\u2026"},
      {"reveal_logs", "Reveal Log Folder"},
      {"copy_logs", "Copy Recent Logs"},
      {"", ""},
      {"quit", "Quit ShotHarbor"},
  };
  return ENTRIES;
}

// A forced upgrade outranks a plain update, and its text names no version. With `1.4.0` the second
// form reads `Update available: v1.4.0`; a null version leaves nothing after the `v`.
std::string update_check_message(bool force_upgrade, bool has_update, const std::string* latest_version) {
  if (force_upgrade) return "This version is no longer supported. Download the latest release.";
  if (has_update) return fmt::format("Update available: v{}", latest_version != nullptr ? *latest_version : "");
  return "You're on the latest version.";
}

void handle_menu_event(AppHandle& app, std::string_view id, std::uint32_t event_time) {
  if (id == TOGGLE_ID) {
    toggle_main_window(app, event_time);
  } else if (id == "quit") {
    cleanup::request_app_quit();
  } else if (id == "quick_ask") {
    emit_then_present(app, "show-quick-ask", event_time);
  } else if (id == "record_screen") {
    emit_then_present(app, "show-recording", event_time);
  } else if (id == "preferences") {
    emit_then_present(app, "open-settings", event_time);
  } else if (id == "capture_screen") {
    spawn_capture(app, "screen");
  } else if (id == "capture_region") {
    spawn_capture(app, "region");
  } else if (id == "capture_window") {
    spawn_capture(app, "window");
  } else if (id == "open_library") {
    // The address is copied out within this one statement, so the lock is not held while the page
    // is being opened.
    const std::string web_base = app.shared().app.lock()->web_base;
    (void)platform::open_uri(web_base + "/dashboard");
  } else if (id == "check_updates") {
    app.tasks().spawn("tray update check", [&app] {
      auto result = updates::check_for_updates(app);
      // A failed check ends here without a status message.
      if (!result) return;
      const auto& latest = result->latestVersion;
      // The pointer leads into `result`, so it is good only while this task runs; null stands for
      // no version reported.
      capture::emit_status(app, update_check_message(result->forceUpgrade, result->hasUpdate,
                                                     latest ? &*latest : nullptr));
    });
  } else if (id == "reveal_logs") {
    const std::filesystem::path& folder = logging::LOG_DIR;
    (void)platform::open_uri(platform::file_uri(folder.string()));
  } else if (id == "copy_logs") {
    (void)platform::write_clipboard_text(logging::recent_log_lines(COPIED_LOG_LINES));
  }
}

// Each step needs the one before: the folder, the files in it, then the icon that names them. The
// first failure is returned as text and the later steps are skipped.
std::expected<void, std::string> setup_tray(AppHandle& app, std::string_view artwork_png) {
  auto folder = tray_icon::icon_folder();
  if (!folder) return std::unexpected(folder.error());
  auto written = tray_icon::write_icon_files(artwork_png, *folder);
  if (!written) return std::unexpected(written.error());
  platform::StatusIconSpec spec{
      .id = std::string(build::APP_ID),
      .icon_folder = *written,
      .icon_name = std::string(tray_icon::ICON_NAME),
      .title = "ShotHarbor",
      .entries = menu_entries(),
      .secondary_target = std::string(TOGGLE_ID),
  };
  // The handler keeps a reference to `app`, which must therefore outlive the icon.
  return platform::show_status_icon(
      spec, [&app](const std::string& id, std::uint32_t event_time) { handle_menu_event(app, id, event_time); });
}

}  // namespace shotharbor::tray
