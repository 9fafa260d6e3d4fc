/*
 * Keeps the account part of AppState in line with what the service answers for the stored key. The
 * refresh functions copy key and base into an `Account`, ask without holding the app lock, then
 * lock again and apply the answer only if `still_current` holds. `persist_api_key` validates,
 * saves, applies and then refreshes the library snapshot, in that order. `LAST_CAPABILITIES_FETCH`
 * has its own mutex and lets `refresh_capabilities_if_stale` skip requests while the last answer
 * that counted is recent.
 */
#include "cloud/auth_store.hpp"

#include "cloud/api.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/state.hpp"
#include "platform/keychain_secrets.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

namespace shotharbor::auth_store {

namespace {

constexpr const char* MODULE = "shotharbor_desktop_lib::auth_store";
constexpr auto STALE_AFTER = std::chrono::seconds(900);
constexpr std::uint32_t SNAPSHOT_ITEMS = 20;

using Clock = std::chrono::steady_clock;

// The time of the last capabilities answer that counts (success, 401, 403).
struct LastFetch {
  std::mutex mutex;
  // Empty until an answer has counted, which the staleness check reads as stale. The steady clock
  // keeps changes of the wall clock out of the age.
  std::optional<Clock::time_point> at;
};
LastFetch LAST_CAPABILITIES_FETCH;

// Stored keys one at a time: the key store and AppState always end up with
// the same key.
std::mutex PERSIST_MUTEX;

void stamp_capabilities_fetch() {
  std::lock_guard lock(LAST_CAPABILITIES_FETCH.mutex);
  LAST_CAPABILITIES_FETCH.at = Clock::now();
}

struct Account {
  std::string api_key;
  std::string api_base;
};

// An answer is applied only while the account is still the one it was asked
// for: a disconnect or a new key meanwhile makes it stale.
bool still_current(AppState& state, const Account& asked) {
  return state.api_key && *state.api_key == asked.api_key && state.api_base == asked.api_base;
}

CaptureFlags flags_from(const api::CapabilitiesResponse& answer) {
  CaptureFlags flags;
  // Without a `capture` object the flags stay as CaptureFlags constructs them. Within one, a
  // missing flag counts as on: {"save_link": false} alone gives `saveLink` false and the other
  // three true.
  if (answer.capture) {
    flags.snapPage = answer.capture->snap_page.value_or(true);
    flags.saveLink = answer.capture->save_link.value_or(true);
    flags.addFile = answer.capture->add_file.value_or(true);
    flags.dropAudio = answer.capture->drop_audio.value_or(true);
  }
  return flags;
}

// Applies an answer when `asked` is still the account (or unconditionally
// without one); answers whether it was applied.
bool apply_capabilities(AppHandle& app, const api::CapabilitiesResponse& answer, const Account* asked) {
  const std::string tier = answer.tier.value_or("none");
  const CaptureFlags flags = flags_from(answer);
  {
    auto state = app.shared().app.lock();
    if (asked != nullptr && !still_current(*state, *asked)) return false;
    state->tier = tier;
    state->capture_flags = flags;
    state->capabilities_known = true;
    state->needs_reconnect = false;
  }
  // Saved after the app lock is released. A failed save is only logged, since AppState already
  // holds the new values.
  if (auto saved = config::save_capabilities_snapshot(app, tier, flags); !saved) {
    logging::warn(MODULE, "capabilities snapshot persist failed", {{"error", saved.error()}});
  }
  return true;
}

std::string lowercase(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::expected<void, std::string> persist_api_key(AppHandle& app, const std::string& api_key,
                                                 const std::string& api_base, const std::string& web_base) {
  std::lock_guard one_at_a_time(PERSIST_MUTEX);
  auto capabilities = api::fetch_capabilities(api_base, api_key);
  if (!capabilities) {
    if (capabilities.error().kind == api::ApiErrorKind::UpgradeRequired) {
      // The lock is a temporary that ends with this statement, so the event is emitted without it.
      app.shared().app.lock()->force_upgrade = true;
      app.emit("refresh-state", nullptr);
    }
    return std::unexpected(api::user_message(capabilities.error()));
  }
  // Nothing is saved before the service has accepted the key. The save also has to precede
  // `apply_capabilities`, which compares `account` with the key and base in AppState and drops the
  // answer when they differ.
  if (auto saved = config::save_auth(app, api_key, api_base, web_base); !saved) {
    if (lowercase(saved.error()).find("keychain") != std::string::npos) {
      return std::unexpected(std::string(keychain_secrets::save_refused_text()));
    }
    return std::unexpected(saved.error());
  }
  const Account account{api_key, api_base};
  apply_capabilities(app, *capabilities, &account);
  stamp_capabilities_fetch();
  // Emits no event itself, so it runs before the `refresh-state` below, which then announces plan
  // and library together.
  refresh_library_snapshot(app);
  app.emit("refresh-state", nullptr);
  // The browsers' host manifests, then the files opened while signed out.
  if (const auto& hook = app.shared().hooks.after_key_stored) hook(app);
  return {};
}

void refresh_capabilities(AppHandle& app) {
  Account account;
  {
    auto state = app.shared().app.lock();
    if (!state->api_key) return;
    account = {*state->api_key, state->api_base};
  }
  auto answer = api::fetch_capabilities(account.api_base, account.api_key);
  if (answer) {
    if (apply_capabilities(app, *answer, &account)) {
      stamp_capabilities_fetch();
      app.emit("refresh-state", nullptr);
    }
    return;
  }
  // A rejected key is stamped as an answer that counts, so the staleness check leaves it alone for
  // 900 s. An upgrade demand or a transient failure is not stamped, so it does not put off the
  // next request.
  switch (answer.error().kind) {
    case api::ApiErrorKind::Unauthorized:
    case api::ApiErrorKind::Forbidden: {
      logging::warn(MODULE, "stored API key rejected by capabilities endpoint");
      {
        auto state = app.shared().app.lock();
        if (!still_current(*state, account)) return;
        state->needs_reconnect = true;
      }
      stamp_capabilities_fetch();
      app.emit("refresh-state", nullptr);
      return;
    }
    case api::ApiErrorKind::UpgradeRequired: {
      // Dropped like any answer for an account that has changed since: a
      // disconnect clears this mark, and a late answer must not set it again.
      {
        auto state = app.shared().app.lock();
        if (!still_current(*state, account)) return;
        state->force_upgrade = true;
      }
      app.emit("refresh-state", nullptr);
      return;
    }
    default:
      logging::debug(MODULE, "capabilities refresh failed (transient)", {{"error", answer.error().to_string()}});
      return;
  }
}

void refresh_capabilities_if_stale(AppHandle& app) {
  bool stale = true;
  {
    std::lock_guard lock(LAST_CAPABILITIES_FETCH.mutex);
    if (LAST_CAPABILITIES_FETCH.at) stale = Clock::now() - *LAST_CAPABILITIES_FETCH.at >= STALE_AFTER;
  }
  // Called with the mutex released, because `stamp_capabilities_fetch` takes the same mutex and
  // would deadlock. At an age of 899 s nothing is asked, at 900 s the refresh runs.
  if (stale) refresh_capabilities(app);
}

void refresh_library_snapshot(AppHandle& app) {
  Account account;
  {
    auto state = app.shared().app.lock();
    if (!state->connected || !state->api_key) return;
    account = {*state->api_key, state->api_base};
  }
  // The count and the recent items are asked for separately: when one request fails, its old value
  // stays and the other is still tried. Each result is checked against the account anew, as that
  // may change during either request.
  if (auto stats = api::get_library_stats(account.api_base, account.api_key)) {
    auto state = app.shared().app.lock();
    if (still_current(*state, account)) state->item_count = stats->totalItems;
  }
  if (auto items = api::get_recent_items(account.api_base, account.api_key, SNAPSHOT_ITEMS)) {
    std::vector<CaptureItem> recent;
    recent.reserve(items->size());
    for (auto& item : *items) {
      recent.push_back(CaptureItem{item.id, item.title, item.type, item.capturedAt, item.thumbnailUrl});
    }
    auto state = app.shared().app.lock();
    if (still_current(*state, account)) state->recent_captures = std::move(recent);
  }
}

void mark_needs_reconnect(AppHandle& app) {
  app.shared().app.lock()->needs_reconnect = true;
  app.emit("refresh-state", nullptr);
}

void set_capabilities_fetch_age_for_tests(std::optional<std::chrono::seconds> age) {
  std::lock_guard lock(LAST_CAPABILITIES_FETCH.mutex);
  LAST_CAPABILITIES_FETCH.at = age ? std::optional(Clock::now() - *age) : std::nullopt;
}

}  // namespace shotharbor::auth_store
