// The library commands: save a link or a text (queued for later when the
// service cannot be reached), list recent items, read the statistics, delete
// an item and open an item's page in the browser.

#include "commands/library_commands.hpp"

#include "cloud/api.hpp"
#include "cloud/api_types.hpp"
#include "cloud/auth_store.hpp"
#include "cloud/library_refresh.hpp"
#include "commands/registry.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "library/offline_queue.hpp"
#include "library/reachability.hpp"
#include "platform/opener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace shotharbor::commands {

namespace {

// Returned by the commands that need a connection, before any request is made.
constexpr const char* NOT_CONNECTED = "Not connected to ShotHarbor";
constexpr const char* SAVED_OFFLINE = "Saved offline, will sync later";

// Owned copies rather than references, so a request keeps a matching address and key even if
// AppState changes while it runs.
struct Connection {
  std::string api_base;
  std::string api_key;
};

// Copies what a request needs and lets go of AppState before any request.
std::optional<Connection> connection(AppHandle& app) {
  auto state = app.shared().app.lock();
  // Both are required: a state marked connected but holding no key counts as not connected. The
  // lock is released when `state` goes out of scope on return.
  if (!state->connected || !state->api_key) return std::nullopt;
  return Connection{state->api_base, *state->api_key};
}

void emit_status(AppHandle& app, std::string_view message) { app.emit("capture-status", Json{{"message", message}}); }

// What a save shares between links and texts; `queue` stores the item offline.
struct SaveKind {
  // Called with the address, the key, the body, the title and the private flag. The string it
  // returns on success is not used by save_item.
  std::expected<std::string, api::ApiError> (*upload)(const std::string&, const std::string&, const std::string&,
                                                      const std::string&, bool, const api::Timeouts&);
  std::expected<std::string, std::string> (*queue)(const std::string&, const std::string&, bool);
  const char* saved_message;
};

// Tries the upload first and turns to the queue only after a failure that may come from a lost
// network. Success therefore means either uploaded or queued; the status message tells the page
// which. Without a connection nothing is queued.
std::expected<void, std::string> save_item(AppHandle& app, const SaveKind& kind, const std::string& body,
                                           const std::string& title, const library::OnlineProbe& online) {
  auto conn = connection(app);
  if (!conn) return std::unexpected(NOT_CONNECTED);
  // Read once, before the upload, so a queued item keeps the privacy setting that the failed
  // upload was made with.
  const bool is_private = config::get_settings().capturePrivate;

  auto created = kind.upload(conn->api_base, conn->api_key, body, title, is_private, api::Timeouts{});
  if (created) {
    emit_status(app, kind.saved_message);
    app.emit("refresh-state", nullptr);
    library_refresh::after_save(app);
    return {};
  }

  const api::ApiError& error = created.error();
  using Kind = api::ApiErrorKind;
  // The error kind alone does not decide. A Request failure with the probe answering false is
  // queued and reported as success; the same failure with the probe answering true returns the
  // error and queues nothing. Other kinds skip the probe.
  const bool maybe_offline = error.kind == Kind::Request || error.kind == Kind::Api || error.kind == Kind::RateLimited;
  if (maybe_offline && !online()) {
    auto queued = kind.queue(body, title, is_private);
    // A failure to queue replaces the upload error, since the item is then stored nowhere.
    if (!queued) return std::unexpected(queued.error());
    emit_status(app, SAVED_OFFLINE);
    app.emit("refresh-state", nullptr);
    return {};
  }
  // The state is marked before the error is returned. The item is not queued in this case, so the
  // user has to save it again.
  if (error.kind == Kind::Unauthorized) auth_store::mark_needs_reconnect(app);
  return std::unexpected(api::user_message(error));
}

// ---------------------------------------------------------------- the commands

std::expected<void, std::string> save_link_command(AppHandle& app, std::string url, std::string title) {
  // The probe is passed as a function, not as a result, so the network is checked only after an
  // upload has failed.
  return library::save_link(app, url, title, [] { return offline_queue::is_online(); });
}

std::expected<void, std::string> save_text_command(AppHandle& app, std::string content, std::string title) {
  return library::save_text(app, content, title, [] { return offline_queue::is_online(); });
}

std::expected<Json, std::string> get_recent_items(AppHandle& app, std::uint32_t limit) {
  auto conn = connection(app);
  if (!conn) return std::unexpected(NOT_CONNECTED);
  auto items = api::get_recent_items(conn->api_base, conn->api_key, limit);
  // Reads report the error's own text, whereas save_item words its errors through user_message.
  if (!items) return std::unexpected(items.error().to_string());
  Json answer = Json::array();
  for (const auto& item : *items) answer.push_back(api::to_ipc_json(item));
  return answer;
}

std::expected<Json, std::string> get_library_stats(AppHandle& app) {
  auto conn = connection(app);
  if (!conn) return std::unexpected(NOT_CONNECTED);
  auto stats = api::get_library_stats(conn->api_base, conn->api_key);
  if (!stats) return std::unexpected(stats.error().to_string());
  return api::to_ipc_json(*stats);
}

// Emits no event on success, so a caller that shows the item has to update its own view.
std::expected<void, std::string> delete_item(AppHandle& app, std::string item_id) {
  auto conn = connection(app);
  if (!conn) return std::unexpected(NOT_CONNECTED);
  auto deleted = api::delete_item(conn->api_base, conn->api_key, item_id);
  if (!deleted) return std::unexpected(deleted.error().to_string());
  return {};
}

// No connection check: the page is the web site's, which has its own sign-in.
std::expected<void, std::string> open_item(AppHandle& app, std::string item_id) {
  // The lock is a temporary that ends with this statement, so the address must be copied into a
  // string; a reference would outlive the lock.
  const std::string web_base = app.shared().app.lock()->web_base;
  return platform::open_uri(library::item_page_url(web_base, item_id));
}

}  // namespace

namespace library {

std::expected<void, std::string> save_link(AppHandle& app, const std::string& url, const std::string& title,
                                           const OnlineProbe& online) {
  // Upload and queue function must belong to the same item type, or an item saved offline would
  // later sync as the wrong one. The URL travels as the body.
  static const SaveKind kind{&api::create_link_item, &offline_queue::queue_link, "Link saved!"};
  return save_item(app, kind, url, title, online);
}

std::expected<void, std::string> save_text(AppHandle& app, const std::string& content, const std::string& title,
                                           const OnlineProbe& online) {
  static const SaveKind kind{&api::create_text_item, &offline_queue::queue_text, "Text saved!"};
  return save_item(app, kind, content, title, online);
}

std::string item_page_url(std::string_view web_base, std::string_view item_id) {
  // Only unreserved characters stay; a segment of dots is escaped too, since
  // "." or ".." would otherwise name another page.
  const bool only_dots = std::ranges::all_of(item_id, [](char c) { return c == '.'; });
  std::string segment;
  for (char c : item_id) {
    // The unsigned value keeps bytes above 127 from turning negative, so each is written as two
    // hex digits: "é" in UTF-8 becomes %C3%A9. Likewise "a/b" gives a%2Fb and ".." gives %2E%2E,
    // while "v1.2" stays unchanged.
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                            u == '_' || u == '~' || (u == '.' && !only_dots);
    segment += unreserved ? std::string(1, c) : fmt::format("%{:02X}", u);
  }
  // The slash is added here, so `web_base` should come without a trailing one.
  return fmt::format("{}/dashboard/library/item/{}", web_base, segment);
}

}  // namespace library

void register_library_commands(Dispatcher& dispatcher) {
  // These handlers return only once their request has finished, so they run on the task runtime
  // and leave the main thread free. The keys are the page's spelling, matched to the parameters by
  // position: `itemId` fills item_id.
  dispatcher.add(command("save_link", Runs::Task, save_link_command, {"url", "title"}));
  dispatcher.add(command("save_text", Runs::Task, save_text_command, {"content", "title"}));
  dispatcher.add(command("get_recent_items", Runs::Task, get_recent_items, {"limit"}));
  dispatcher.add(command("get_library_stats", Runs::Task, get_library_stats));
  dispatcher.add(command("delete_item", Runs::Task, delete_item, {"itemId"}));
  dispatcher.add(command("open_item", Runs::Task, open_item, {"itemId"}));
}

}  // namespace shotharbor::commands
