// The capture commands: a screenshot (and a screenshot followed by quick
// ask), the upload of an annotated image, text recognition of an image, and
// saving a piece of the clipboard.

#include "capture/capture_feedback.hpp"
#include "capture/capture_upload.hpp"
#include "capture/clipboard_save.hpp"
#include "capture/ocr.hpp"
#include "cloud/api.hpp"
#include "cloud/library_refresh.hpp"
#include "commands/registry.hpp"
#include "core/config.hpp"
#include "core/main_window.hpp"
#include "core/state.hpp"
#include "util/base64.hpp"

namespace shotharbor::commands {

namespace {

// Screenshots take two routes: capture_and_upload takes and sends one in a single call, while an
// annotated image arrives from the page as base64 and is decoded and uploaded here. Text
// recognition decodes its image the same way, and clipboard content is handed straight on. The
// handlers run as tasks, so work on the window has to be posted to the main thread.
std::expected<void, std::string> capture_screenshot(AppHandle& app, std::string capture_type) {
  // A build the service no longer takes captures nothing at all.
  if (app.shared().app.lock()->force_upgrade) {
    return std::unexpected(api::user_message(api::ApiError::upgrade_required()));
  }
  // The state's lock was a temporary of the condition above and is already released, so it is not
  // held during the capture.
  auto captured = capture::capture_and_upload(app, capture_type);
  if (!captured) return std::unexpected(captured.error().to_string());
  return {};
}

std::expected<void, std::string> upload_annotated_screenshot(AppHandle& app, std::string image_base64) {
  const auto account = capture::connected_account(app);
  if (!account) return std::unexpected(std::string("Not connected to ShotHarbor"));
  const std::string name = capture::upload_name("annotated-capture");
  auto png = base64::decode(image_base64);
  if (!png) return std::unexpected(png.error());
  // Read at upload time, so a setting changed while the image was being annotated applies to it.
  const bool is_private = config::get_settings().capturePrivate;
  auto uploaded = api::upload_screenshot(account->api_base, account->api_key, std::string_view(*png), name, std::nullopt, is_private);
  if (!uploaded) return std::unexpected(uploaded.error().to_string());
  capture::emit_status(app, "Annotated screenshot saved!");
  // Reached only once the upload has succeeded. Saves at 0, 400 and 900 ms share one read, decided
  // about 1000 ms after the first, because later saves do not restart the timer.
  library_refresh::after_save(app);
  return {};
}

std::expected<Json, std::string> extract_text_from_screenshot(AppHandle&, std::string image_base64) {
  auto image = base64::decode(image_base64);
  if (!image) return std::unexpected(image.error());
  auto result = ocr::extract_text_from_image(*image);
  if (!result) return std::unexpected(result.error());
  return ocr::to_ipc_json(*result);
}

std::expected<void, std::string> save_clipboard_content(AppHandle& app, std::string content,
                                                        std::string content_type) {
  return clipboard_save::save_clipboard_content(app, content, content_type);
}

std::expected<void, std::string> capture_then_ask(AppHandle& app) {
  // A failed capture returns before the event, so the page opens no quick ask without a
  // screenshot.
  auto captured = capture::capture_and_upload(app, "region");
  if (!captured) return std::unexpected(captured.error().to_string());
  app.emit("show-quick-ask", nullptr);
  // The command may return before this runs, so the lambda holds only `app`, which must outlive
  // the queued call. With no window, nothing is shown.
  app.run_on_main([&app] {
    if (MainWindow* window = app.main_window()) {
      window->show();
      window->set_focus();
    }
  });
  return {};
}

}  // namespace

void register_capture_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("capture_screenshot", Runs::Task, capture_screenshot, {"captureType"}));
  dispatcher.add(command("upload_annotated_screenshot", Runs::Task, upload_annotated_screenshot, {"imageBase64"}));
  // The recogniser may take up to a minute: never on the window's thread.
  dispatcher.add(command("extract_text_from_screenshot", Runs::Task, extract_text_from_screenshot, {"imageBase64"}));
  dispatcher.add(command("save_clipboard_content", Runs::Task, save_clipboard_content, {"content", "contentType"}));
  dispatcher.add(command("capture_then_ask", Runs::Task, capture_then_ask));
}

}  // namespace shotharbor::commands
