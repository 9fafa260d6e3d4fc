// The account commands: connect with a pasted key, disconnect, and the two
// snapshots the page reads (the panel's state and the page's own service
// configuration).

#include "build_config.hpp"
#include "cloud/auth_store.hpp"
#include "util/origins.hpp"
#include "commands/registry.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "core/state.hpp"
#include "library/offline_queue.hpp"
#include "library/reachability.hpp"
#include "platform/keychain_secrets.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace shotharbor::commands {

namespace {

std::string_view sync_status_text(SyncStatus status) {
  switch (status) {
    case SyncStatus::Syncing:
      return "syncing";
    case SyncStatus::Error:
      return "error";
    case SyncStatus::Idle:
      break;
  }
  return "idle";
}


std::expected<void, std::string> save_api_key(AppHandle& app, std::string api_key, std::optional<std::string> api_base,
                                              std::optional<std::string> web_base) {
  const AppState defaults = AppState::defaults();
  auto api = origins::given_or(api_base, defaults.api_base, "The API address");
  if (!api) return std::unexpected(api.error());
  auto web = origins::given_or(web_base, defaults.web_base, "The web address");
  if (!web) return std::unexpected(web.error());
  return auth_store::persist_api_key(app, api_key, *api, *web);
}

std::expected<void, std::string> disconnect(AppHandle& app) {
  // The store changes first: when it cannot be saved nothing changes, and the
  // key stays where it is.
  auto store = config_store::open();
  if (!store) return std::unexpected(store.error());
  // What is removed goes back when saving fails, so no later save writes
  // half a disconnect.
  std::vector<std::pair<std::string_view, config_store::Json>> removed;
  for (std::string_view key : {config::KEY_LEGACY_API_KEY, config::KEY_TIER, config::KEY_CAPTURE_FLAGS}) {
    if (auto value = (*store)->get(key)) removed.emplace_back(key, std::move(*value));
    (*store)->remove(key);
  }
  if (auto saved = (*store)->save(); !saved) {
    for (auto& [key, value] : removed) (*store)->set(key, std::move(value));
    return saved;
  }
  (void)keychain_secrets::delete_api_key();
  {
    auto state = app.shared().app.lock();
    const AppState defaults = AppState::defaults();
    state->api_key.reset();
    state->connected = false;
    state->item_count = 0;
    state->recent_captures.clear();
    state->tier = defaults.tier;
    state->capture_flags = defaults.capture_flags;
    state->force_upgrade = false;
    state->capabilities_known = false;
    state->needs_reconnect = false;
  }
  app.emit("refresh-state", nullptr);
  return {};
}

std::expected<Json, std::string> get_app_state(AppHandle& app) {
  auto state = app.shared().app.lock();
  Json recent = Json::array();
  for (const auto& item : state->recent_captures) recent.push_back(to_ipc_json(item));
  Json answer;
  answer["connected"] = state->connected;
  answer["itemCount"] = state->item_count;
  answer["recentCaptures"] = std::move(recent);
  answer["syncStatus"] = sync_status_text(state->sync_status);
  // Both as last known: reading a long index or checking the network can
  // take seconds, and this runs on the main thread under the state's lock.
  answer["offlineQueueCount"] = offline_queue::queued_count();
  answer["isOnline"] = offline_queue::last_known_online();
  answer["forceUpgrade"] = state->force_upgrade;
  answer["tier"] = state->tier;
  answer["captureFlags"] = to_ipc_json(state->capture_flags);
  answer["capabilitiesKnown"] = state->capabilities_known;
  answer["needsReconnect"] = state->needs_reconnect;
  return answer;
}

std::expected<Json, std::string> get_api_config(AppHandle& app) {
  auto state = app.shared().app.lock();
  Json answer;
  answer["apiBase"] = state->api_base;
  answer["apiKey"] = state->api_key ? Json(*state->api_key) : Json(nullptr);
  answer["connected"] = state->connected;
  answer["isOnline"] = offline_queue::last_known_online();
  return answer;
}

}  // namespace

void register_account_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("save_api_key", Runs::Task, save_api_key, {"apiKey", "apiBase", "webBase"}));
  dispatcher.add(command("disconnect", Runs::Main, disconnect));
  dispatcher.add(command("get_app_state", Runs::Main, get_app_state));
  dispatcher.add(command("get_api_config", Runs::Main, get_api_config));
}

}  // namespace shotharbor::commands
