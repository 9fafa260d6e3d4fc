#include "capture/capture_upload.hpp"

#include "capture/capture_feedback.hpp"
#include "capture/ocr.hpp"
#include "cloud/auth_store.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/state.hpp"
#include "library/offline_queue.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace shotharbor::capture {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::capture";
constexpr const char* SAVED_OFFLINE = "Saved offline, will sync later";

struct Account {
  std::string api_base;
  std::string api_key;
};

std::optional<Account> account(AppHandle& app) {
  auto state = app.shared().app.lock();
  if (!state->connected || !state->api_key) return std::nullopt;
  return Account{state->api_base, *state->api_key};
}

std::optional<std::string> recognised_text(std::string_view png) {
  auto result = ocr::extract_text_from_image(png);
  if (!result || result->text.empty()) return std::nullopt;
  return std::move(result->text);
}

// The queued ending, shared by the offline branch and a failed upload.
std::expected<void, CaptureError> queue_offline(AppHandle& app, const Settings& settings, const std::string& name,
                                                std::string_view png) {
  auto queued = offline_queue::queue_screenshot(name, png, settings.capturePrivate);
  if (!queued) return std::unexpected(CaptureError::upload_failed(queued.error()));
  emit_status(app, SAVED_OFFLINE);
  maybe_notify(settings, "Screenshot saved offline", "Will upload when back online");
  play_capture_sound_if_enabled(settings);
  app.emit("refresh-state", nullptr);
  return {};
}

}  // namespace

std::string upload_name(std::string_view stem) {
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
    play_capture_sound_if_enabled(settings);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["imageData"] = base64::encode(*png);
    app.emit("show-annotation", payload);
    app.emit("refresh-state", nullptr);
    return {};
  }

  auto conn = account(app);
  if (!conn) return std::unexpected(CaptureError::not_connected());
  const std::string name = upload_name("desktop-capture");
  const std::optional<std::string> text = settings.ocrOnCapture ? recognised_text(*png) : std::nullopt;

  const bool online = options.is_online ? options.is_online() : offline_queue::is_online();
  if (!online) {
    emit_status(app, "Saving offline...");
    return queue_offline(app, settings, name, *png);
  }

  emit_status(app, "Uploading...");
  auto uploaded = api::upload_screenshot(conn->api_base, conn->api_key, std::string_view(*png), name, text,
                                         settings.capturePrivate, options.timeouts);
  if (uploaded) {
    emit_status(app, "Captured and saved!");
    maybe_notify(settings, "Screenshot captured", "Saved to your ShotHarbor library");
    play_capture_sound_if_enabled(settings);
    app.emit("refresh-state", nullptr);
    return {};
  }

  const api::ApiError& error = uploaded.error();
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
  const std::string refused = api::user_message(error);
  emit_status(app, refused);
  maybe_notify(settings, "Capture not saved", refused);
  return std::unexpected(CaptureError::upload_failed(refused));
}

}  // namespace shotharbor::capture
