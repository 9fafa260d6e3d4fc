#include "integration/native_messaging_installer.hpp"

#include "integration/extension_config.hpp"
#include "integration/native_host_path.hpp"
#include "integration/native_messaging_manifest.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

#include <unistd.h>

#include <expected>

namespace shotharbor::native_messaging_installer {

namespace fs = std::filesystem;

namespace {

// Our manifests are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t MANIFEST_LIMIT = 64u << 10;

BrowserStatus pseudo_row(std::string_view name, std::string error) {
  return BrowserStatus{std::string(name), false, std::nullopt, std::move(error)};
}

std::optional<std::string> path_text(const fs::path& path) {
  if (!utf8::is_valid(path.native())) return std::nullopt;
  return path.native();
}

// The host's path as manifest text, or the "host binary" row's error.
std::expected<std::string, std::string> usable_host(const browsers::Machine& machine) {
  auto host = native_host_path::for_installer(machine);
  if (!host) return std::unexpected(std::string(HOST_NOT_FOUND));
  return native_host_path::manifest_text(*host);
}

bool is_runnable_file(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

// Installed means the browser can start the host through it: the manifest
// is a file and the program it names can run.
std::optional<std::string> manifest_problem(const fs::path& file) {
  std::error_code ignored;
  if (!fs::is_regular_file(file, ignored)) return std::string(NOT_INSTALLED);
  auto text = browsers::read_small_file(file, MANIFEST_LIMIT);
  if (!text) return std::string(NOT_INSTALLED);
  auto parsed = parse_json_noting_duplicates(*text);
  if (!parsed || !parsed->value.is_object() || !parsed->value.contains("path") ||
      !parsed->value["path"].is_string()) {
    return std::string(NOT_INSTALLED);
  }
  if (!is_runnable_file(parsed->value["path"].get<std::string>())) return std::string(HOST_IN_MANIFEST_MISSING);
  return std::nullopt;
}

// One row per browser, in catalog order: a browser this platform cannot
// serve carries the reason; one whose folder resolves gets its manifest path
// and the error `check` answers for it (nothing: installed); others have none.
template <class Check>
void append_browser_rows(const browsers::Machine& machine, std::vector<BrowserStatus>& rows, Check check) {
  for (const auto& browser : browsers::catalog()) {
    BrowserStatus row{std::string(browser.status_label)};
    if (auto reason = platform::browsers::unavailable_reason(browser.id)) {
      row.error = *reason;
    } else if (auto folders = platform::browsers::folders(browser.id, machine.env)) {
      row.manifestPath = path_text(folders->host_manifest_dir / native_messaging_manifest::file_name());
      row.error = check(browser, folders->host_manifest_dir);
      row.installed = !row.error;
    } else {
      continue;
    }
    rows.push_back(std::move(row));
  }
}

}  // namespace

nlohmann::ordered_json to_json(const std::vector<BrowserStatus>& rows) {
  auto list = nlohmann::ordered_json::array();
  auto optional = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  for (const auto& row : rows) {
    list.push_back({{"browser", row.browser},
                    {"installed", row.installed},
                    {"manifestPath", optional(row.manifestPath)},
                    {"error", optional(row.error)}});
  }
  return list;
}

std::vector<BrowserStatus> install_all(const browsers::Machine& machine) {
  const std::string chrome_id = browsers::chrome_extension_id(machine);
  const bool configured = extension_config::is_configured(chrome_id);
  auto host = usable_host(machine);
  if (!host) return {pseudo_row(HOST_ROW, host.error())};

  std::vector<BrowserStatus> rows;
  if (!configured) rows.push_back(pseudo_row(EXTENSION_ID_ROW, std::string(EXTENSION_ID_MISSING)));
  append_browser_rows(machine, rows, [&](const browsers::CatalogEntry& browser, const fs::path& folder) {
    const bool firefox = browser.family == browsers::Family::Firefox;
    if (!firefox && !configured) return std::optional<std::string>(NOT_CONFIGURED);
    const std::string admitted = firefox ? std::string(extension_config::firefox_addon_id()) : chrome_id;
    auto written = native_messaging_manifest::write(folder, *host, browser.family, admitted);
    return written ? std::nullopt : std::optional<std::string>(written.error());
  });
  return rows;
}

std::vector<BrowserStatus> read_status(const browsers::Machine& machine) {
  const bool configured = extension_config::is_configured(browsers::chrome_extension_id(machine));
  auto host = usable_host(machine);

  std::vector<BrowserStatus> rows;
  if (!host) rows.push_back(pseudo_row(HOST_ROW, host.error()));
  if (!configured) rows.push_back(pseudo_row(EXTENSION_ID_ROW, std::string(EXTENSION_ID_MISSING)));
  append_browser_rows(machine, rows, [&](const browsers::CatalogEntry& browser, const fs::path& folder) {
    // Firefox admits its add-on by its own id: the Chromium id has no say there.
    if (browser.family == browsers::Family::Chromium && !configured) return std::optional<std::string>(NOT_CONFIGURED);
    if (!host) return std::optional<std::string>(HOST_MISSING);
    return manifest_problem(folder / native_messaging_manifest::file_name());
  });
  return rows;
}

void uninstall_all(const browsers::Machine& machine) {
  for (const auto& browser : browsers::catalog()) {
    if (auto folders = platform::browsers::folders(browser.id, machine.env)) {
      // unlink, not remove: a folder in the manifest's place is not ours to delete.
      (void)::unlink((folders->host_manifest_dir / native_messaging_manifest::file_name()).c_str());
    }
  }
}

std::vector<BrowserStatus> install_all() { return install_all(browsers::Machine::process()); }
std::vector<BrowserStatus> read_status() { return read_status(browsers::Machine::process()); }
void uninstall_all() { uninstall_all(browsers::Machine::process()); }

}  // namespace shotharbor::native_messaging_installer
