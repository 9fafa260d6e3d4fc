#pragma once
// Keeps the host manifests in place for every supported browser without
// asking: written at start-up when connected, after a new key and on demand,
// reported per browser, removed by the uninstall.

#include "integration/browsers.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::native_messaging_installer {

inline constexpr std::string_view HOST_ROW = "host binary";
inline constexpr std::string_view EXTENSION_ID_ROW = "extension id";
inline constexpr std::string_view HOST_NOT_FOUND =
    "Native messaging host binary not found. Build native-messaging-host first.";
inline constexpr std::string_view EXTENSION_ID_MISSING =
    "Set SHOTHARBOR_CHROME_EXTENSION_ID at build time or in the environment.";
inline constexpr std::string_view NOT_CONFIGURED = "Extension ID not configured";
inline constexpr std::string_view HOST_MISSING = "Host binary missing";
inline constexpr std::string_view NOT_INSTALLED = "Manifest not installed";
inline constexpr std::string_view HOST_IN_MANIFEST_MISSING = "Manifest points to a missing host binary";

// One row of the report: a browser, or one of the two rows above them.
struct BrowserStatus {
  std::string browser;
  bool installed = false;
  std::optional<std::string> manifestPath;
  std::optional<std::string> error;
  bool operator==(const BrowserStatus&) const = default;
};

nlohmann::ordered_json to_json(const std::vector<BrowserStatus>& rows);

// Writes every browser's manifest; a failure for one browser does not stop
// the others. Never fails as a whole.
std::vector<BrowserStatus> install_all(const browsers::Machine& machine);
std::vector<BrowserStatus> install_all();

// Whether each manifest is in place and names a host program that can run.
// Writes nothing.
std::vector<BrowserStatus> read_status(const browsers::Machine& machine);
std::vector<BrowserStatus> read_status();

// Deletes our manifest from every browser's folder; the folders stay and
// every failure is passed over.
void uninstall_all(const browsers::Machine& machine);
void uninstall_all();

}  // namespace shotharbor::native_messaging_installer
