/*
 * Takes a still and sends it down one of three paths: the annotation editor, the service or the
 * offline queue. The editor path returns before the account check, so it works without a
 * connection, while the other two need an account even when the picture ends up queued. Settings
 * are read once at the start and passed along; the account is copied out only after the picture is
 * taken. An upload that fails in a way that may pass joins the offline path, and a refusal by the
 * service is shown to the user and returned as an error.
 */
#include "capture/capture_upload.hpp"

#include "capture/capture_feedback.hpp"
#include "capture/ocr.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/library_refresh.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"
#include "library/offline_queue.hpp"
#include "library/reachability.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace shotharbor::capture {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::capture";
constexpr const char* SAVED_OFFLINE = "Saved offline, will sync later";

std::optional<std::string> recognised_text(std::string_view png) {
  auto result = ocr::extract_text_from_image(png);
  // A failed recognition and a picture without words both become nullopt, so the upload goes ahead
  // without text instead of failing.
  if (!result || result->text.empty()) return std::nullopt;
  return std::move(result->text);
}

// The queued ending, shared by the offline branch and a failed upload.
std::expected<void, CaptureError> queue_offline(AppHandle& app, const Settings& settings, const std::string& name,
                                                std::string_view png) {
  // Only the name, the bytes and the private flag go into the queue, not the recognised text. Once
  // queued, the capture counts as a success for the caller; only a failure to queue is an error.
  auto queued = offline_queue::queue_screenshot(name, png, settings.capturePrivate);
  if (!queued) return std::unexpected(CaptureError::upload_failed(queued.error()));
  emit_status(app, SAVED_OFFLINE);
  maybe_notify(app, settings, "Screenshot saved offline", "Will upload when back online");
  play_capture_sound_if_enabled(app, settings);
  app.emit("refresh-state", nullptr);
  return {};
}

// The editor waits in the window for the user: a capture started from the
// tray or a shortcut while the window is hidden would otherwise leave the
// screenshot unseen in a hidden editor. Queued after the capture's own
// showing-again, so the window ends up shown and focused for the editor.
void bring_up_editor(AppHandle& app) {
  // The task holds `app` by reference and may run after this function has returned, so `app` must
  // outlive it.
  app.run_on_main([&app] {
    MainWindow* window = app.main_window();
    if (window == nullptr) return;
    window->unminimize();
    window->show();
    window->set_focus();
  });
}

}  // namespace

std::optional<Account> connected_account(AppHandle& app) {
  auto state = app.shared().app.lock();
  // The key is tested as well as the flag because the next line dereferences it.
  if (!state->connected || !state->api_key) return std::nullopt;
  return Account{state->api_base, *state->api_key};
}

std::string upload_name(std::string_view stem) {
  // With the stem "clipboard" and a clock at 1700000000000 ms the name is
  // "clipboard-1700000000000.png".
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}.png", stem, ms.count());
}

std::expected<void, CaptureError> capture_and_upload(AppHandle& app, std::string_view mode,
                                                     const CaptureOptions& options) {
  // One snapshot of the settings decides the whole run.
  const Settings settings = config::get_settings();
  emit_status(app, "Capturing...");

  auto png = take_still(app, platform::capture_mode(mode), options.tool);
  if (!png) return std::unexpected(png.error());

  if (settings.annotateBeforeSave) {
    play_capture_sound_if_enabled(app, settings);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    // JSON strings cannot carry raw PNG bytes, hence base64. Nothing is uploaded or queued on this
    // path: the event holds the picture.
    payload["imageData"] = base64::encode(*png);
    app.emit("show-annotation", payload);
    app.emit("refresh-state", nullptr);
    bring_up_editor(app);
    return {};
  }

  auto conn = connected_account(app);
  if (!conn) return std::unexpected(CaptureError::not_connected());
  const std::string name = upload_name("desktop-capture");
  const std::optional<std::string> text = settings.ocrOnCapture ? recognised_text(*png) : std::nullopt;

  const bool online = options.is_online ? options.is_online() : offline_queue::recent_or_check_online();
  if (!online) {
    emit_status(app, "Saving offline...");
    return queue_offline(app, settings, name, *png);
  }

  emit_status(app, "Uploading...");
  auto uploaded = api::upload_screenshot(conn->api_base, conn->api_key, std::string_view(*png), name, text,
                                         settings.capturePrivate, options.timeouts);
  if (uploaded) {
    emit_status(app, "Captured and saved!");
    maybe_notify(app, settings, "Screenshot captured", "Saved to your ShotHarbor library");
    play_capture_sound_if_enabled(app, settings);
    app.emit("refresh-state", nullptr);
    library_refresh::after_save(app);
    return {};
  }

  const api::ApiError& error = uploaded.error();
  // The first three kinds may pass with time, so the picture is queued and the caller sees success
  // if that works. Unauthorized also marks the account for reconnecting, then shares the refusal
  // ending with Forbidden and UpgradeRequired.
  switch (error.kind) {
    case api::ApiErrorKind::Request:
    case api::ApiErrorKind::Api:
    case api::ApiErrorKind::RateLimited:
      logging::warn(MODULE, "screenshot upload failed; queued", {{"error", error.to_string()}});
      return queue_offline(app, settings, name, *png);
    case api::ApiErrorKind::Unauthorized:
      auth_store::mark_needs_reconnect(app);
      [[fallthrough]];
    case api::ApiErrorKind::Forbidden:
    case api::ApiErrorKind::UpgradeRequired:
      break;
  }
  // A refusal ends here without queueing, and the same words go to the page, the notification and
  // the caller.
  const std::string refused = api::user_message(error);
  emit_status(app, refused);
  maybe_notify(app, settings, "Capture not saved", refused);
  return std::unexpected(CaptureError::upload_failed(refused));
}

}  // namespace shotharbor::capture
