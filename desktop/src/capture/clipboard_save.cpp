/*
 * Saves one clipboard item by choosing two closures for its kind, one that calls the service and
 * one that queues the same content, then running them through one shared ending. The service is
 * tried first, and reachability is probed only after a failure that could come from being offline.
 * A queued item counts as saved, so the page gets the same status message as for an upload.
 */
#include "capture/clipboard_save.hpp"

#include "capture/capture_feedback.hpp"
#include "capture/capture_upload.hpp"
#include "cloud/library_refresh.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "library/offline_queue.hpp"
#include "library/reachability.hpp"
#include "platform/clipboard.hpp"

namespace shotharbor::clipboard_save {

namespace {

using Saved = std::expected<std::string, api::ApiError>;
using Queued = std::expected<std::string, std::string>;

}  // namespace

std::expected<void, std::string> save_clipboard_content(AppHandle& app, const std::string& content,
                                                        const std::string& content_type, const SaveOptions& options) {
  const auto account = capture::connected_account(app);
  if (!account) return std::unexpected(std::string("Not connected to ShotHarbor"));
  const std::string& api_base = account->api_base;
  const std::string& api_key = account->api_key;
  const bool is_private = config::get_settings().capturePrivate;

  // The service call and the offline fallback of the kind.
  std::function<Saved()> save;
  std::function<Queued()> queue;
  // Declared outside the branches because the image closures hold it by reference and run after
  // their branch has ended.
  std::optional<std::string> image;
  if (content_type == "url") {
    save = [&] { return api::create_link_item(api_base, api_key, content, TITLE, is_private, options.timeouts); };
    queue = [&] { return offline_queue::queue_link(content, TITLE, is_private); };
  } else if (content_type == "image") {
    image = options.read_image ? options.read_image() : platform::read_clipboard_png();
    if (!image) return std::unexpected(std::string("No image in clipboard"));
    const std::string name = capture::upload_name("clipboard");
    // The name is copied in because it ends with this branch; upload and queue therefore use the
    // same one.
    save = [&, name] {
      return api::upload_screenshot(api_base, api_key, std::string_view(*image), name, std::nullopt, is_private,
                                    options.timeouts);
    };
    queue = [&, name] { return offline_queue::queue_screenshot(name, *image, is_private); };
  } else {
    save = [&] { return api::create_text_item(api_base, api_key, content, TITLE, is_private, options.timeouts); };
    queue = [&] { return offline_queue::queue_text(content, TITLE, is_private); };
  }

  auto saved = save();
  if (!saved) {
    const api::ApiError& error = saved.error();
    using Kind = api::ApiErrorKind;
    const bool maybe_offline = error.kind == Kind::Request || error.kind == Kind::Api || error.kind == Kind::RateLimited;
    // A refusal such as Forbidden counts as online without a probe, so it is returned and not
    // queued. A RateLimited error is returned when the probe answers true and queued when it
    // answers false.
    const bool online = !maybe_offline || (options.is_online ? options.is_online() : offline_queue::is_online());
    if (online) return std::unexpected(api::user_message(error));
    auto queued = queue();
    if (!queued) return std::unexpected(queued.error());
  } else {
    library_refresh::after_save(app);
  }
  capture::emit_status(app, "Clipboard content saved!");
  return {};
}

}  // namespace shotharbor::clipboard_save
