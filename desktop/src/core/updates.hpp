#pragma once
// The update check: fetches the release manifest latest.json, compares its
// versions with the running one, tells the page through `update-check`, and
// marks the app when this version is no longer supported.

#include "core/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::updates {

inline constexpr std::string_view UPDATE_CHECK_EVENT = "update-check";
// Covers connecting, sending and reading the whole manifest.
inline constexpr std::chrono::seconds CHECK_TIMEOUT{15};
inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{30};
inline constexpr std::chrono::seconds CHECK_INTERVAL{6 * 60 * 60};
// Replaces the built-in manifest URL; for tests and development only.
inline constexpr const char* MANIFEST_URL_VARIABLE = "SHOTHARBOR_RELEASE_MANIFEST_URL";

// latest.json. Keys not listed here are ignored.
struct LatestRelease {
  std::string version;
  std::string url;
  std::optional<std::string> notes_url;
  std::optional<std::string> min_supported_version;
  std::optional<std::string> sha256;
  std::optional<std::string> notes;
  bool operator==(const LatestRelease&) const = default;
};

// Decodes the manifest: a JSON object with text `version` and `url`; the
// other listed keys are text, null or absent. The error says what is wrong.
std::expected<LatestRelease, std::string> parse_latest_release(std::string_view body);

// The answer of a check and the payload of `update-check`.
struct UpdateCheckResult {
  bool hasUpdate = false;
  std::string currentVersion;
  std::optional<std::string> latestVersion;
  // Only ever an https URL: the page opens these.
  std::optional<std::string> downloadUrl;
  std::optional<std::string> notesUrl;
  bool forceUpgrade = false;
  bool operator==(const UpdateCheckResult&) const = default;
};

// All six keys, absent values as null; the ordered form keeps them in the
// order above.
void to_json(nlohmann::json& out, const UpdateCheckResult& result);
void to_json(nlohmann::ordered_json& out, const UpdateCheckResult& result);

// The numbers of a version text: trimmed, leading lowercase "v"s removed,
// split at "." and "-"; pieces that are not plain decimal numbers below 2^64
// (one leading "+" allowed) are dropped.
std::vector<std::uint64_t> version_numbers(std::string_view version);

// True when `a` is newer than `b`; a shorter list counts as padded with 0.
bool version_gt(std::string_view a, std::string_view b);

// The manifest URL: the build setting, or the environment variable above
// when set; read once.
const std::string& release_manifest_url();

// Where a check reads from. Tests point it at a local server and a settings
// double.
struct CheckSource {
  std::string manifest_url;
  // The version whose update banner the user dismissed, if any.
  std::function<std::optional<std::string>(AppHandle&)> dismissed_version;
};

// The release manifest URL and the stored settings.
CheckSource default_check_source();

// Fetches and compares; may set `force_upgrade` and emit `update-check`.
// Fails with "Update check failed: {}", "Update check HTTP {}" or
// "Invalid latest.json: {}"; a failed check changes nothing.
std::expected<UpdateCheckResult, std::string> check_for_updates(AppHandle& app);
std::expected<UpdateCheckResult, std::string> check_for_updates(AppHandle& app, const CheckSource& source);

struct CheckerSchedule {
  std::chrono::steady_clock::duration first_delay = FIRST_CHECK_DELAY;
  std::chrono::steady_clock::duration interval = CHECK_INTERVAL;
};

// Starts the background checker on the task runtime and returns at once: the
// first check after `first_delay`, then one `interval` after each check ends,
// for as long as the runtime runs. Results and failures are dropped.
void spawn_update_checker(AppHandle& app);
void spawn_update_checker(AppHandle& app, CheckerSchedule schedule, CheckSource source);

}  // namespace shotharbor::updates
