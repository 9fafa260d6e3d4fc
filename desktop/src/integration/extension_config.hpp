#pragma once
// Which extension this build admits to the native host, and where the user
// gets it: the Chromium-family extension id, the Firefox add-on id and the
// two store pages.

#include "platform/paths.hpp"

#include <string>
#include <string_view>

namespace shotharbor::extension_config {

// Stands where no real id was configured.
inline constexpr std::string_view PLACEHOLDER_ID = "YOUR_CHROME_EXTENSION_ID";

// SHOTHARBOR_CHROME_EXTENSION_ID, then SHOTHARBOR_CHROMIUM_EXTENSION_ID, then
// the build's value, each trimmed and passed over when empty or the
// placeholder; else the published id as it is. Read anew on every call. The
// build's two ids are this build's unless given.
std::string chrome_extension_id(const platform::paths::Env& env, std::string_view build_id,
                                std::string_view published_id);
std::string chrome_extension_id(const platform::paths::Env& env);
std::string chrome_extension_id();

// The id, trimmed, is neither empty nor the placeholder.
bool is_configured(std::string_view id);

std::string_view firefox_addon_id();

// The extension's listing page in the Chrome Web Store.
std::string chrome_store_url(std::string_view id);
std::string_view firefox_store_url();

}  // namespace shotharbor::extension_config
