/*
 * Reports the state of each browser for the setup view and carries out the user's choices.
 * `snapshot` works out the extension id and host path once and builds one row per catalog browser
 * from them. `apply_setup` first checks everything that can be checked without writing, then
 * writes the manifests, then hands the store pages to the `open_page` callback. Both take the
 * machine as an argument and keep no state between calls.
 */
#include "integration/extension_setup.hpp"

#include "integration/extension_config.hpp"
#include "integration/native_host_path.hpp"
#include "integration/native_messaging_manifest.hpp"
#include "platform/opener.hpp"
#include "util/utf8.hpp"

#include <algorithm>

namespace shotharbor::extension_setup {


namespace {

nlohmann::ordered_json browser_row(const browsers::CatalogEntry& browser, const browsers::Machine& machine,
                                   const std::string& chrome_id, const std::string& chrome_store_url,
                                   bool host_found) {
  const bool firefox = browser.family == browsers::Family::Firefox;
  const std::string store_url = firefox ? std::string(extension_config::firefox_store_url()) : chrome_store_url;
  auto folders = platform::browsers::folders(browser.id, machine.env);
  return {
      {"id", browser.id},
      {"label", browser.label},
      {"browserPresent", browsers::is_present(browser, machine)},
      {"extensionInstalled", folders && browsers::extension_installed(browser, *folders, chrome_id)},
      {"storeUrl", store_url},
      {"canInstallNativeHost", host_found && folders.has_value()},
  };
}

}  // namespace

void open_store_page(const browsers::Machine& machine, std::string_view browser_id, std::string_view url) {
  if (platform::browsers::open_in_browser(browser_id, url, machine.env)) return;
  (void)platform::open_uri(url);
}

nlohmann::ordered_json snapshot(const browsers::Machine& machine) {
  const std::string chrome_id = browsers::chrome_extension_id(machine);
  const std::string chrome_store_url = extension_config::chrome_store_url(chrome_id);
  const auto host = native_host_path::for_setup(machine);

  auto rows = nlohmann::ordered_json::array();
  for (const auto& browser : browsers::catalog()) {
    // A browser this platform has no build of keeps its row, never present.
    const bool unavailable = platform::browsers::unavailable_reason(browser.id).has_value();
    // A browser that could exist on this platform but has no known folders gets no row.
    if (!unavailable && !platform::browsers::folders(browser.id, machine.env)) continue;
    rows.push_back(browser_row(browser, machine, chrome_id, chrome_store_url, host.has_value()));
  }
  // The path is JSON null when no host was found. Otherwise it goes through `lossy`, because a
  // Linux path may hold bytes that are not UTF-8 and JSON text may not.
  return {
      {"browsers", rows},
      {"chromiumExtensionId", chrome_id},
      {"nativeHostPathFound", host.has_value()},
      {"nativeHostPath", host ? nlohmann::ordered_json(utf8::lossy(host->native())) : nlohmann::ordered_json()},
  };
}

std::expected<void, std::string> apply_setup(const Payload& payload, const browsers::Machine& machine,
                                             const PageOpener& open_page) {
  const std::string chrome_id = browsers::chrome_extension_id(machine);
  // Filled only when manifests are to be installed, and read only under the same flag below.
  std::string host_text;
  if (payload.installNativeMessaging) {
    // Any id but "firefox" counts as Chromium here, even one the catalog does not know. A choice
    // of Firefox alone therefore passes without a configured Chromium id.
    const bool wants_chromium =
        std::ranges::any_of(payload.browserIds, [](const std::string& id) { return id != "firefox"; });
    if (wants_chromium && !extension_config::is_configured(chrome_id)) {
      return std::unexpected(std::string(ID_NOT_CONFIGURED));
    }
    // Looked up before the first write, so a missing host leaves no manifest behind. This also
    // runs for an empty browser list, which then still reports the error.
    auto host = native_host_path::for_setup(machine);
    if (!host) return std::unexpected(std::string(HOST_NOT_FOUND));
    auto text = native_host_path::manifest_text(*host);
    if (!text) return std::unexpected(text.error());
    host_text = std::move(*text);
  }
  if (payload.browserIds.empty()) return {};

  if (payload.installNativeMessaging) {
    for (const auto& id : payload.browserIds) {
      const auto* browser = browsers::find(id);
      // Unknown ids, and below them browsers without folders, are skipped without failing the
      // rest.
      if (browser == nullptr) continue;
      auto folders = platform::browsers::folders(browser->id, machine.env);
      if (!folders) continue;
      const bool firefox = browser->family == browsers::Family::Firefox;
      // The manifest admits a single extension, and the two families identify theirs differently:
      // the add-on id for Firefox, the extension id for the others.
      const std::string admitted = firefox ? std::string(extension_config::firefox_addon_id()) : chrome_id;
      auto written = native_messaging_manifest::write(folders->host_manifest_dir, host_text, browser->family, admitted);
      if (!written) return std::unexpected(written.error());
    }
  }

  if (payload.openStorePages) {
    // Runs over the ids as given, including those skipped above, so `open_page` may receive an id
    // that is not in the catalog.
    for (const auto& id : payload.browserIds) {
      const std::string url = id == "firefox" ? std::string(extension_config::firefox_store_url())
                                              : extension_config::chrome_store_url(
                                                    browsers::chrome_extension_id(machine));
      open_page(id, url);
    }
  }
  return {};
}

}  // namespace shotharbor::extension_setup
