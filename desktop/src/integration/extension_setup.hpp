#pragma once
// The browser-extension step of onboarding: what the browsers look like now
// (get_browser_extension_setup) and setting up the ones the user chose
// (apply_browser_extension_setup): their host manifests and store pages.

#include "integration/browsers.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::extension_setup {

inline constexpr std::string_view ID_NOT_CONFIGURED =
    "Chromium extension ID is not configured. Set SHOTHARBOR_CHROME_EXTENSION_ID when building, or use the latest "
    "desktop release.";
inline constexpr std::string_view HOST_NOT_FOUND =
    "Could not find shotharbor-native-host next to the app. Build apps/desktop/native-messaging-host (release) or "
    "add the binary beside ShotHarbor.";

struct Payload {
  std::vector<std::string> browserIds;
  bool installNativeMessaging = false;
  bool openStorePages = false;
};

// Opens a store page for the browser of that id (which may be no catalog id).
using PageOpener = std::function<void(std::string_view browser_id, std::string_view url)>;

// In that browser when it can be started, else with the default handler;
// failures are passed over.
void open_store_page(const browsers::Machine& machine, std::string_view browser_id, std::string_view url);

// The BrowserExtensionSetupSnapshot: one row per browser, the extension id and
// where the host program is.
nlohmann::ordered_json snapshot(const browsers::Machine& machine);

// Writes the manifests of the chosen browsers, then opens their store pages.
// The first failure ends it; manifests written before it stay.
std::expected<void, std::string> apply_setup(const Payload& payload, const browsers::Machine& machine,
                                             const PageOpener& open_page);

}  // namespace shotharbor::extension_setup
