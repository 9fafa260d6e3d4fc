#pragma once
// The settings and the account snapshot in config.json: the only code that
// reads and writes them. Also fills AppState at start-up (moving a legacy
// plain-text API key into the key store) and applies the settings to the
// running system.
//
// Every change is saved before the function returns; when saving fails the
// new value is still in effect for this run (the store holds it in memory).

#include "core/app_handle.hpp"
#include "core/state.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::config {

// The keys of config.json.
inline constexpr std::string_view KEY_SETTINGS = "settings";
inline constexpr std::string_view KEY_API_BASE = "api_base";
inline constexpr std::string_view KEY_WEB_BASE = "web_base";
inline constexpr std::string_view KEY_TIER = "tier";
inline constexpr std::string_view KEY_CAPTURE_FLAGS = "capture_flags";
inline constexpr std::string_view KEY_BUILD_HASH = "build_hash";
// A plain-text key written by old versions; moved into the key store on load.
inline constexpr std::string_view KEY_LEGACY_API_KEY = "api_key";

// The stored settings, or the defaults as a whole when the store cannot be
// opened or the stored value is missing or does not read. Never fails, never
// logs, repairs nothing. Any thread.
Settings get_settings();
inline Settings get_settings(AppHandle&) { return get_settings(); }

// Replaces the stored settings whole and saves. Fails with the store's text.
std::expected<void, std::string> save_settings(const Settings& settings);
inline std::expected<void, std::string> save_settings(AppHandle&, const Settings& settings) {
  return save_settings(settings);
}

// Fills AppState from the key store and config.json, once, during setup. Holds
// the AppState lock throughout. Fails only when the store cannot be opened,
// and then changes nothing.
std::expected<void, std::string> load_config(AppHandle& app);

// Stores a validated key: the key store first, then the two origins in
// config.json (dropping any legacy key), then AppState. A failure leaves the
// later steps undone: "Could not save API key to Keychain: {}" changes nothing.
std::expected<void, std::string> save_auth(AppHandle& app, std::string_view api_key, std::string_view api_base,
                                           std::string_view web_base);

// Stores the plan tier and the capture flags; AppState is the caller's.
std::expected<void, std::string> save_capabilities_snapshot(AppHandle& app, std::string_view tier,
                                                            const CaptureFlags& flags);

// Applies the stored settings to the running system: Dock icon, login item,
// clipboard monitor, folder watcher. Each failure is passed over. Main thread.
void apply_settings_effects(AppHandle& app);

// The folders the watcher watches: the user's list, or DEFAULT_WATCHED_FOLDERS
// (~/Screenshots and ~/Desktop) when the list is empty.
std::vector<std::string> watched_folders(const Settings& settings);

}  // namespace shotharbor::config
