#include "core/config.hpp"

#include "core/cleanup.hpp"
#include "core/config_store.hpp"
#include "core/default_watched_folders.hpp"
#include "core/logging.hpp"
#include "platform/dock.hpp"
#include "platform/keychain_secrets.hpp"
#include "platform/login_item.hpp"
#include "util/origins.hpp"

#include <optional>
#include <string>
#include <utility>

namespace shotharbor::config {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::config";

// A service address from the file. The key is sent to the API origin and the
// opener is handed pages of the web origin, so one that fails the check every
// service address passes (a hand-edited or planted file) is not taken.
std::optional<std::string> stored_origin(config_store::Store& store, std::string_view key) {
  auto value = store.get(key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  if (!origins::is_acceptable_origin(text)) {
    logging::warn(MODULE, "stored service address is not https (or loopback http); using the built-in one",
                  {{"key", std::string(key)}});
    return std::nullopt;
  }
  return text;
}

}  // namespace

Settings get_settings() {
  auto store = config_store::open();
  if (!store) return Settings{};
  auto entry = (*store)->get_entry(KEY_SETTINGS);
  if (!entry) return Settings{};
  auto settings = read_settings(entry->value, entry->duplicates);
  return settings ? std::move(*settings) : Settings{};
}

std::expected<void, std::string> save_settings(const Settings& settings) {
  auto store = config_store::open();
  if (!store) return std::unexpected(store.error());
  (*store)->set(KEY_SETTINGS, to_stored_json(settings));
  return (*store)->save();
}

std::expected<void, std::string> load_config(AppHandle& app) {
  auto opened = config_store::open();
  if (!opened) return std::unexpected(opened.error());
  config_store::Store& store = **opened;

  auto state = app.shared().app.lock();

  if (auto key = keychain_secrets::load_api_key()) {
    state->api_key = std::move(*key);
    state->connected = true;
    if (store.get(KEY_LEGACY_API_KEY)) {
      store.remove(KEY_LEGACY_API_KEY);
      (void)store.save();
    }
  } else if (auto legacy = store.get(KEY_LEGACY_API_KEY); legacy && legacy->is_string()) {
    std::string text = legacy->get<std::string>();
    // When the key store refuses, the plain-text key stays and the move is
    // tried again at the next start; it is used for this run either way.
    if (keychain_secrets::save_api_key(text)) {
      store.remove(KEY_LEGACY_API_KEY);
      (void)store.save();
    }
    state->api_key = std::move(text);
    state->connected = true;
  }

  if (auto base = stored_origin(store, KEY_API_BASE)) state->api_base = std::move(*base);
  if (auto base = stored_origin(store, KEY_WEB_BASE)) state->web_base = std::move(*base);
  if (auto tier = store.get(KEY_TIER); tier && tier->is_string()) {
    state->tier = tier->get<std::string>();
    state->capabilities_known = true;
  }
  if (auto entry = store.get_entry(KEY_CAPTURE_FLAGS)) {
    if (auto flags = read_capture_flags(entry->value, entry->duplicates)) state->capture_flags = *flags;
  }

  // A known key means the user has been through onboarding before.
  if (state->connected) {
    Settings settings = get_settings();
    if (!settings.onboardingComplete) {
      settings.onboardingComplete = true;
      (void)save_settings(settings);
    }
  }
  return {};
}

std::expected<void, std::string> save_auth(AppHandle& app, std::string_view api_key, std::string_view api_base,
                                           std::string_view web_base) {
  if (auto saved = keychain_secrets::save_api_key(api_key); !saved) return std::unexpected(saved.error());

  auto opened = config_store::open();
  if (!opened) return std::unexpected(opened.error());
  config_store::Store& store = **opened;
  store.remove(KEY_LEGACY_API_KEY);
  store.set(KEY_API_BASE, std::string(api_base));
  store.set(KEY_WEB_BASE, std::string(web_base));
  if (auto saved = store.save(); !saved) return saved;

  auto state = app.shared().app.lock();
  state->api_key = std::string(api_key);
  state->api_base = std::string(api_base);
  state->web_base = std::string(web_base);
  state->connected = true;
  return {};
}

std::expected<void, std::string> save_capabilities_snapshot(AppHandle&, std::string_view tier,
                                                            const CaptureFlags& flags) {
  auto opened = config_store::open();
  if (!opened) return std::unexpected(opened.error());
  config_store::Store& store = **opened;
  store.set(KEY_TIER, std::string(tier));
  store.set(KEY_CAPTURE_FLAGS, to_stored_json(flags));
  return store.save();
}

void apply_settings_effects(AppHandle& app) {
  const Settings settings = get_settings();

  // While onboarding is shown the Dock icon stays, whatever `showInDock` says.
  (void)platform::set_dock_visible(settings.showInDock || cleanup::should_present_onboarding(app));

  if (settings.launchAtLogin) {
    (void)platform::enable_login_item();
  } else {
    (void)platform::disable_login_item();
  }

  // The clipboard monitor and the folder watcher follow the settings through
  // the hook start-up wires.
  if (const auto& hook = app.shared().hooks.apply_settings) hook(app, settings);
}

std::vector<std::string> watched_folders(const Settings& settings) {
  if (settings.watchFolderPaths.empty()) {
    return std::vector<std::string>(DEFAULT_WATCHED_FOLDERS.begin(), DEFAULT_WATCHED_FOLDERS.end());
  }
  return settings.watchFolderPaths;
}

}  // namespace shotharbor::config
