/*
 * Fetches the release manifest over HTTP, decodes it field by field, compares version texts number
 * by number with the running one, and builds a result whose links are https or absent. A
 * background round starts as a timer on the control pool, moves to the blocking pool for the
 * synchronous request, and arms the timer again once the check and its hook are done, so the
 * rounds of one checker do not overlap. Failures travel back as error texts. The shared
 * `force_upgrade` flag and the page event are touched only after the whole manifest has decoded,
 * so a failed check leaves both alone.
 */
#include "core/updates.hpp"

#include "build_config.hpp"
#include "core/app_identity.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "util/http_client.hpp"
#include "util/json_reader.hpp"

#include <fmt/format.h>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace shotharbor::updates {

namespace {

// Returns a view into the caller's text, so that text must outlive the result. Text of nothing but
// white space gives an empty view.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

// The whole piece must be digits after at most one "+": "7" and "+7" give 7, while "rc1", "++7"
// and an empty piece give nothing.
std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // With the digits already checked, only the range can fail here: 18446744073709551616 (2^64) is
  // dropped instead of wrapping round to 0.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;  // too large
  return value;
}

// The manifest's own words for what is wrong, without the library's prefix.
// A manifest names a version and a few addresses; nothing that size is one.
constexpr std::size_t MANIFEST_LIMIT = 1 << 20;

std::string_view type_name(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

// A null counts as a wrong type here, so a required field fails on it, whereas `optional_text`
// reads null as absent.
std::expected<std::string, std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!found->is_string()) {
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(*found)));
  }
  return found->get<std::string>();
}

// The two layers mean different things: the outer one fails on a wrong type, and the inner one is
// empty when the key is absent or null. Callers must test the outer layer first.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object,
                                                                     std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(*found)));
  }
  return std::optional<std::string>(found->get<std::string>());
}

// The page opens these addresses, so anything but an absolute https URL with
// a host is dropped.
std::optional<std::string> https_only(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  constexpr std::string_view SCHEME = "https://";
  std::string_view text = *url;
  if (text.size() <= SCHEME.size()) return std::nullopt;
  for (std::size_t i = 0; i < SCHEME.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != SCHEME[i]) return std::nullopt;
  }
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
  // refused as if they were control characters.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(SCHEME.size());
  auto host_end = rest.find_first_of("/?#");
  if (rest.substr(0, host_end).empty()) return std::nullopt;
  return url;
}

// One body serves both JSON types. The order of the assignments is the key order that
// `ordered_json` sends out, so moving a line changes that output.
template <class Json>
void write_result(Json& out, const UpdateCheckResult& result) {
  auto text_or_null = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  out = Json::object();
  out["hasUpdate"] = result.hasUpdate;
  out["currentVersion"] = result.currentVersion;
  out["latestVersion"] = text_or_null(result.latestVersion);
  out["downloadUrl"] = text_or_null(result.downloadUrl);
  out["notesUrl"] = text_or_null(result.notesUrl);
  out["forceUpgrade"] = result.forceUpgrade;
}

// Runs a check, waits, runs the next: one timer on the task runtime's
// executor, each check on a pool thread as its own task.
class Checker : public std::enable_shared_from_this<Checker> {
 public:
  // Keeps a reference to `app`, which must therefore outlive the checker and its pending timer or
  // task.
  Checker(AppHandle& app, CheckerSchedule schedule, CheckSource source)
      : app_(app), schedule_(schedule), source_(std::move(source)), timer_(app.tasks().executor()) {}

  // The pending wait, and then the spawned task, hold the shared pointer that keeps this object
  // alive. It must be owned by a `shared_ptr` before the call, so this cannot run from the
  // constructor.
  void arm(std::chrono::steady_clock::duration delay) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
      // A cancelled wait ends the chain: nothing is armed again, and the handler's reference to
      // the checker goes with it.
      if (error) return;
      // The check waits for the network, so it must leave the timer's pool, whose handlers may not
      // block.
      self->app_.tasks().spawn("update checker", [self] {
        // The answer and the failure are both dropped: the page hears of an
        // update through the event, and a failed check is retried next time.
        (void)check_for_updates(self->app_, self->source_);
        // After every check, successful or not, before the long sleep.
        if (const auto& hook = self->app_.shared().hooks.after_update_check) hook(self->app_);
        // Arming last makes the interval count from the end of the check: a first check that
        // starts at 30 s and takes 10 s is followed by the next one 6 hours after the 40 s mark.
        self->arm(self->schedule_.interval);
      });
    });
  }

 private:
  AppHandle& app_;
  CheckerSchedule schedule_;
  CheckSource source_;
  asio::steady_timer timer_;
};

}  // namespace

// Stops at the first problem in a fixed order: size and syntax, object, `version`, `url`, then the
// optional keys. A manifest with a numeric `version` and no `url` thus reports only the version.
std::expected<LatestRelease, std::string> parse_latest_release(std::string_view body) {
  // A repeated key is read as before: the last one wins.
  auto parsed = parse_json_noting_duplicates(body, MANIFEST_LIMIT);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& document = parsed->value;
  if (!document.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object", type_name(document)));
  }
  LatestRelease release;
  auto version = required_text(document, "version");
  if (!version) return std::unexpected(version.error());
  auto url = required_text(document, "url");
  if (!url) return std::unexpected(url.error());
  release.version = std::move(*version);
  release.url = std::move(*url);
  // Pairs a key with a pointer to its member, so the optional fields share one decoding and error
  // path. A new optional field needs a row in the list below.
  struct Optional {
    std::string_view key;
    std::optional<std::string> LatestRelease::*field;
  };
  for (const Optional& entry : {Optional{"notes_url", &LatestRelease::notes_url},
                                Optional{"min_supported_version", &LatestRelease::min_supported_version},
                                Optional{"sha256", &LatestRelease::sha256}, Optional{"notes", &LatestRelease::notes}}) {
    auto value = optional_text(document, entry.key);
    if (!value) return std::unexpected(value.error());
    release.*entry.field = std::move(*value);
  }
  return release;
}

void to_json(nlohmann::json& out, const UpdateCheckResult& result) { write_result(out, result); }
void to_json(nlohmann::ordered_json& out, const UpdateCheckResult& result) { write_result(out, result); }

// "v1.2.0-rc1" splits into "1", "2", "0" and "rc1" and gives {1, 2, 0}, as the last piece is not a
// number. Text without any number gives an empty list.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::string_view text = trim_space(version);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  while (true) {
    auto cut = text.find_first_of(".-");
    if (auto number = parse_piece(text.substr(0, cut))) numbers.push_back(*number);
    // The last piece has no separator after it, so the loop ends here, after that piece has been
    // read.
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return numbers;
}

// Compares numbers, not characters: "0.10.0" beats "0.9.2" because 10 > 9 in the second place.
// "1.2" and "1.2.0" are equal, so neither is newer.
bool version_gt(std::string_view a, std::string_view b) {
  const auto left = version_numbers(a);
  const auto right = version_numbers(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

const std::string& release_manifest_url() {
  // Initialised on the first call, even with several threads calling; later changes of the
  // environment have no effect. The copy into a string keeps the result independent of the
  // environment's own storage.
  static const std::string url = [] {
    const char* value = std::getenv(MANIFEST_URL_VARIABLE);
    // A variable that is set but empty counts as unset.
    return std::string(value != nullptr && *value != '\0' ? value : build::RELEASE_MANIFEST_URL);
  }();
  return url;
}

CheckSource default_check_source() {
  return CheckSource{
      .manifest_url = release_manifest_url(),
      // Read fresh at every check: a banner dismissed a moment ago counts.
      .dismissed_version = [](AppHandle& app) { return config::get_settings(app).dismissedUpdateVersion; },
  };
}

std::expected<UpdateCheckResult, std::string> check_for_updates(AppHandle& app) {
  return check_for_updates(app, default_check_source());
}

std::expected<UpdateCheckResult, std::string> check_for_updates(AppHandle& app, const CheckSource& source) {
  const std::string current(identity::VERSION);

  http::Request request;
  request.method = "GET";
  request.url = source.manifest_url;
  // Asks caches on the way to check with the server first, so a stale manifest does not hide a new
  // release.
  request.headers = {{"Cache-Control", "no-cache"}};
  request.total_timeout = CHECK_TIMEOUT;
  auto response = http::send(request);
  if (!response) {
    const http::Error& error = response.error();
    // Errors of this kind pass through with their own message and no prefix.
    if (error.kind == http::ErrorKind::Client) return std::unexpected(error.message);
    if (error.kind != http::ErrorKind::Body) {
      return std::unexpected(fmt::format("Update check failed: {}", error.message));
    }
    // The status came before the body failed: an error status still wins.
    if (error.status && (*error.status < 200 || *error.status > 299)) {
      return std::unexpected(fmt::format("Update check HTTP {}", http::status_text(*error.status)));
    }
    // Reached when the body failed under a 2xx status or with no status known; it is reported like
    // a manifest that does not decode.
    return std::unexpected(fmt::format("Invalid latest.json: {}", error.message));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("Update check HTTP {}", http::status_text(response->status)));
  }
  auto release = parse_latest_release(response->body);
  if (!release) return std::unexpected(fmt::format("Invalid latest.json: {}", release.error()));

  UpdateCheckResult result;
  result.currentVersion = current;
  result.hasUpdate = version_gt(release->version, current);
  // Judged apart from `hasUpdate`: running 0.2.0 with a minimum of 0.3.0 forces the upgrade, and a
  // manifest without a minimum never does.
  result.forceUpgrade = release->min_supported_version && version_gt(*release->min_supported_version, current);
  result.latestVersion = release->version;
  // The download link is filled only when there is a reason to install, while `latestVersion` and
  // `notesUrl` do not depend on that.
  if (result.hasUpdate || result.forceUpgrade) result.downloadUrl = https_only(release->url);
  result.notesUrl = https_only(release->notes_url);

  // Only ever set here: a later check that finds no forced upgrade leaves it.
  if (result.forceUpgrade) app.shared().app.lock()->force_upgrade = true;

  if (result.hasUpdate || result.forceUpgrade) {
    // Byte for byte: "v0.3.0" is not the dismissed "0.3.0".
    std::optional<std::string> dismissed = source.dismissed_version ? source.dismissed_version(app) : std::nullopt;
    // A dismissal covers one version text: after "0.3.0" is dismissed, "0.3.1" is announced again.
    if (!dismissed || *dismissed != release->version) app.emit(UPDATE_CHECK_EVENT, result);
  }
  return result;
}

void spawn_update_checker(AppHandle& app) { spawn_update_checker(app, CheckerSchedule{}, default_check_source()); }

void spawn_update_checker(AppHandle& app, CheckerSchedule schedule, CheckSource source) {
  // The local pointer ends with this function; from then on the pending wait owns the checker.
  auto checker = std::make_shared<Checker>(app, schedule, std::move(source));
  checker->arm(schedule.first_delay);
}

}  // namespace shotharbor::updates
