// The account state against a scripted service on 127.0.0.1: storing a new
// key, the capabilities and library refreshes, the staleness clock, and
// answers that arrive after the account changed. Cases that write the API-key
// item run under desktop/tests/run-with-keyring and are skipped without it.

#include "cloud/auth_store.hpp"

#include "build_config.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/config_store.hpp"
#include "platform/keychain_secrets.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Behaviour;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ReceivedRequest;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;

constexpr const char* KEY = "sk_live_account_1";
constexpr const char* CAPABILITIES = "/api/v1/capabilities";
constexpr const char* STATS = "/api/v1/stats";
constexpr const char* CONTEXT = "/api/v1/context";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using test_support::KeyStore;
using test_support::Sandbox;

// Gives the flags as named text, so a failed comparison shows which flag differs.
std::string flags_text(const CaptureFlags& f) {
  return fmt::format("snapPage={} saveLink={} addFile={} dropAudio={}", f.snapPage, f.saveLink, f.addFile, f.dropAudio);
}

// Every field, so one comparison shows what differs.
std::string describe(const AppState& s) {
  // Recent items are represented by their ids alone, so describe() notices an added, removed or
  // reordered item but not a changed title. Tests that care about the other fields compare
  // recent_captures directly.
  std::string recent;
  for (const auto& item : s.recent_captures) recent += item.id + ",";
  return fmt::format(
      "api_base={} web_base={} api_key={} connected={} tier={} flags=[{}] known={} reconnect={} upgrade={} "
      "items={} recent=[{}]",
      s.api_base, s.web_base, s.api_key.value_or("<none>"), s.connected, s.tier, flags_text(s.capture_flags),
      s.capabilities_known, s.needs_reconnect, s.force_upgrade, s.item_count, recent);
}

// Writes the account straight into the state without a request, the key store or config.json.
// Tier, flags and marks keep their values, so a test can set those before or after.
void connect(FakeApp& app, const std::string& api_base, const std::string& key = KEY) {
  auto state = app.shared().app.lock();
  state->api_base = api_base;
  state->api_key = key;
  state->connected = true;
}

std::size_t refresh_events(const FakeApp& app) { return app.events_named("refresh-state").size(); }

// The library answers a connected account gets unless a test says otherwise.
void serve_library(HttpTestServer& server) {
  // total_items becomes item_count; streak is there as a key that has to be ignored.
  server.route("GET", STATS, ScriptedAnswer::json(200, R"({"total_items":42,"streak":3})"));
  server.route("GET", CONTEXT, ScriptedAnswer::json(200, R"({"items":[
                 {"id":"i1","title":"Roadmap","type":"link","created_at":"2024-05-01T10:00:00Z",
                  "content_text":"dropped from the panel"},
                 {"id":"i2"}]})"));
}

// What the CONTEXT answer of serve_library must turn into, so the two have to change together. The
// second item arrives with an id alone and shows the defaults: title Untitled, type file and an
// empty date. The last field stays empty although i1 came with content_text.
const std::vector<CaptureItem> SERVED_RECENT = {
    {"i1", "Roadmap", "link", "2024-05-01T10:00:00Z", std::nullopt},
    {"i2", "Untitled", "file", "", std::nullopt},
};

class AuthStoreTest : public ::testing::Test {
 protected:
  // The setter takes no app, so the staleness clock is shared by the whole process and outlives a
  // FakeApp. Without this reset, an answer counted in one test would keep a later test's staleness
  // check from asking.
  void SetUp() override { auth_store::set_capabilities_fetch_age_for_tests(std::nullopt); }

  // Compares path(), which leaves out the query, so a request with "?limit=20" would still match
  // its route.
  std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.path() == path ? 1 : 0;
    return count;
  }

  // Declared first, so it exists before the app is built and goes away after it.
  Sandbox sandbox;
  HttpTestServer server;
  FakeApp app;
};

// ---------------------------------------------------------------- persist_api_key

TEST_F(AuthStoreTest, PersistValidatesStoresAppliesAndRefreshesTheSnapshot) {
  KeyStore keys;
  // Success needs a real write to the key store, so without one there is nothing to check and the
  // test is skipped.
  if (!keys.available()) GTEST_SKIP() << KeyStore::why_not();
  // Only two of the four flags are given. The other two must come out true, both in the state and
  // in config.json.
  server.route("GET", CAPABILITIES,
               ScriptedAnswer::json(200, R"({"tier":"pro","capture":{"snap_page":false,"drop_audio":false}})"));
  serve_library(server);
  {
    // Both marks are set beforehand, because the sign-in must clear the first and leave the
    // second.
    auto state = app.shared().app.lock();
    state->needs_reconnect = true;
    state->force_upgrade = true;
  }

  // The account's state has no base address from this test yet: the validation has to use the key
  // and address passed in, not those in the state.
  auto persisted = auth_store::persist_api_key(app, KEY, server.base_url(), "https://web.example.com");
  ASSERT_TRUE(persisted) << persisted.error();

  EXPECT_EQ(keychain_secrets::load_api_key(), KEY);
  // Compares the whole file, so the key itself must not appear in config.json; it belongs only in
  // the key store checked above. The service's snake_case flag names are stored in camelCase.
  EXPECT_EQ(
      sandbox.stored(),
      (Json{{"api_base", server.base_url()},
            {"web_base", "https://web.example.com"},
            {"tier", "pro"},
            {"capture_flags", {{"snapPage", false}, {"saveLink", true}, {"addFile", true}, {"dropAudio", false}}}}));
  const AppState state = app.shared().app.snapshot();
  EXPECT_EQ(state.api_key, KEY);
  EXPECT_EQ(state.api_base, server.base_url());
  EXPECT_EQ(state.web_base, "https://web.example.com");
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.tier, "pro");
  // The positions are snapPage, saveLink, addFile, dropAudio.
  EXPECT_EQ(state.capture_flags, (CaptureFlags{false, true, true, false}));
  EXPECT_TRUE(state.capabilities_known);
  EXPECT_FALSE(state.needs_reconnect) << "a successful sign-in ends the reconnection mark";
  EXPECT_TRUE(state.force_upgrade) << "only disconnect clears it";
  EXPECT_EQ(state.item_count, 42u);
  EXPECT_EQ(state.recent_captures, SERVED_RECENT);
  // One event covers the whole sign-in, although the account, the capabilities and the library all
  // changed.
  EXPECT_EQ(refresh_events(app), 1u);

  // Validation, then statistics, then recent items, one after the other, all
  // with the new key.
  const auto requests = server.requests();
  // The order matters: nothing about the library is fetched before the key has been accepted.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, CAPABILITIES);
  EXPECT_EQ(requests[1].target, STATS);
  EXPECT_EQ(requests[2].target, std::string(CONTEXT) + "?limit=20");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + KEY);
  }

  // The answer counted: the next staleness check asks nothing.
  auth_store::refresh_capabilities_if_stale(app);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(AuthStoreTest, PersistFailuresStoreNothing) {
  // There is no skip here, because these failures occur before anything is stored. Without a key
  // store the cases still run, and only the check that no key was saved is left out.
  KeyStore keys;
  const std::string download = fmt::format("{}/download/desktop", build::WEB_DOMAIN);
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string key;
    std::string expected_error;
    bool upgrade_after;
    bool reaches_service;
  };
  // The redirect's target would answer with a valid 200, so following it would make the sign-in
  // succeed and also show up in the connection count.
  HttpTestServer elsewhere;
  elsewhere.route("GET", CAPABILITIES, ScriptedAnswer::json(200, "{}"));
  ScriptedAnswer redirect{.status = 307, .headers = {{"Location", elsewhere.url(CAPABILITIES)}}};
  ScriptedAnswer dropped{.behaviour = Behaviour::DropConnection};
  // These are the texts for the user, unlike the log rendering the ask commands return. The 429
  // reads its wait from Retry-After, so 7 gives "7 seconds". A line break in the key makes the
  // request impossible to build, so that case fails without reaching the service.
  const std::vector<Case> cases = {
      {"401", ScriptedAnswer::json(401, R"({"error":"revoked"})"), KEY,
       "Session expired. Open Settings and reconnect your API key.", false, true},
      {"403 naming the plan", ScriptedAnswer::json(403, R"({"error":"Plan does not include desktop"})"), KEY,
       fmt::format("Plan limit reached: Plan does not include desktop. Upgrade at {}/billing.", build::WEB_DOMAIN),
       false, true},
      {"426", ScriptedAnswer::json(426, "{}"), KEY,
       fmt::format("This version is no longer supported. Download the latest app from {}.", download), true, true},
      {"429 with its wait", ScriptedAnswer{.status = 429, .headers = {{"Retry-After", "7"}}}, KEY,
       "Rate limited \u2014 try again in 7 seconds.", false, true},
      {"500 with a message", ScriptedAnswer::json(500, R"({"error":"database down"})"), KEY, "database down", false,
       true},
      {"200 that is not JSON", ScriptedAnswer::json(200, "<html>"), KEY, "Network error: error decoding response body",
       false, true},
      {"200 with a wrong kind", ScriptedAnswer::json(200, R"({"tier":5})"), KEY,
       "Network error: error decoding response body", false, true},
      {"dropped connection", dropped, KEY,
       fmt::format("Network error: error sending request for url ({})", server.url(CAPABILITIES)), false, true},
      {"redirect elsewhere is not followed", redirect, KEY, "HTTP 307 Temporary Redirect", false, true},
      {"key with a line break", ScriptedAnswer::json(200, "{}"), "sk_live\r\nX-Admin: 1",
       "Network error: builder error", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox per case, so a config.json written by one case could not be mistaken for the
    // work of another.
    Sandbox fresh;
    server.route("GET", CAPABILITIES, c.answer);
    const std::size_t requests_before = server.requests().size();
    // Hides the fixture's app inside the loop, giving each case an account with its initial
    // values.
    FakeApp app;
    const std::string before = describe(app.shared().app.snapshot());

    auto persisted = auth_store::persist_api_key(app, c.key, server.base_url(), "https://web.example.com");
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error(), c.expected_error);

    // force_upgrade is checked by itself and then reset in this copy, so that the remaining fields
    // can be compared in one go. This works because a new app starts with the flag false.
    AppState expected = app.shared().app.snapshot();
    EXPECT_EQ(expected.force_upgrade, c.upgrade_after);
    expected.force_upgrade = false;
    EXPECT_EQ(describe(expected), before) << "nothing but force_upgrade may change";
    // A 426 is the only failure that changes the state, and so the only one that tells the page to
    // refresh.
    EXPECT_EQ(refresh_events(app), c.upgrade_after ? 1u : 0u);
    EXPECT_EQ(fresh.stored(), std::nullopt) << "config.json is not written";
    if (keys.available()) {
      EXPECT_EQ(keychain_secrets::load_api_key(), std::nullopt);
    }
    // The server is shared by the cases, so the difference from the earlier count is what belongs
    // to this one.
    EXPECT_EQ(server.requests().size() - requests_before, c.reaches_service ? 1u : 0u);
  }
  EXPECT_EQ(elsewhere.connection_count(), 0u) << "the key never travels to another host";

  // None of them counted as a capabilities answer: with a key in place the
  // staleness check still asks.
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(200, "{}"));
  // This is the fixture's app again; the loop's own apps are gone. It has had no account so far
  // and needs one before the staleness check will ask.
  connect(app, server.base_url());
  const std::size_t asked = requests_to(CAPABILITIES);
  auth_store::refresh_capabilities_if_stale(app);
  EXPECT_EQ(requests_to(CAPABILITIES), asked + 1);
}

// The last argument makes setenv replace an address that is already set. It has to run before the
// process first connects to the bus, since a later change would not affect a connection already
// made.
void without_key_store() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/shotharbor-no-bus", 1); }

// In a fresh copy of this program whose session bus leads nowhere (the bus
// connection is made once per process).
TEST(AuthStoreKeyStore, AKeyStoreThatRefusesGivesTheKeychainText) {
  // In this style the child starts the program anew and runs this test from its beginning, so the
  // bus address can be changed before any connection exists and the parent's own connection is not
  // disturbed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Sandbox sandbox;
  HttpTestServer server;
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(200, R"({"tier":"pro"})"));
  // The child's memory is lost to the parent, so it prints its findings to stderr and the parent
  // matches them with the pattern at the end. The output is flushed first because _Exit ends the
  // process without the usual cleanup. The service accepted the key with tier pro, yet tier=none
  // is expected: a key that cannot be stored must leave the account as it was.
  EXPECT_EXIT(
      {
        without_key_store();
        FakeApp app;
        auto persisted = auth_store::persist_api_key(app, KEY, server.base_url(), "https://web.example.com");
        const AppState state = app.shared().app.snapshot();
        std::fprintf(stderr, "error=[%s] connected=%d key=%d tier=%s stored=%d events=%zu\n",
                     persisted ? "none" : persisted.error().c_str(), state.connected, state.api_key ? 1 : 0,
                     state.tier.c_str(), fs::exists(sandbox.config_file()) ? 1 : 0, refresh_events(app));
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "error=\\[Could not save to your keyring. Unlock your keyring \\(GNOME Keyring, KWallet\\) and try again.\\] "
      "connected=0 key=0 "
      "tier=none stored=0 events=0");
}

TEST_F(AuthStoreTest, AStoreThatCannotBeSavedPassesItsOwnText) {
  KeyStore keys;
  if (!keys.available()) GTEST_SKIP() << KeyStore::why_not();
  // The data folder is a file, so config.json cannot be written.
  TempDir root;
  // A plain file stands where the data folder should be, so creating anything beneath it fails
  // with ENOTDIR, which is the error 20 expected below. Unlike removed permissions, this also
  // fails for root.
  std::ofstream(root.path() / "data") << "not a folder";
  ScopedEnv data("XDG_DATA_HOME", (root.path() / "data").string());
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(200, R"({"tier":"pro"})"));
  serve_library(server);

  auto persisted = auth_store::persist_api_key(app, KEY, server.base_url(), "https://web.example.com");
  ASSERT_FALSE(persisted);
  // The system's reason must come through, rather than the keyring text used when the key store
  // refuses. The rest of the message is not pinned.
  EXPECT_NE(persisted.error().find("Not a directory (os error 20)"), std::string::npos) << persisted.error();
  const AppState state = app.shared().app.snapshot();
  EXPECT_FALSE(state.connected);
  EXPECT_EQ(state.tier, "none") << "the answer is dropped unapplied";
  EXPECT_FALSE(state.capabilities_known);
  EXPECT_EQ(refresh_events(app), 0u);
  // The one request is the validation. The sign-in stops at the failed save, before statistics and
  // recent items.
  EXPECT_EQ(server.requests().size(), 1u) << "no library refresh follows";
}

TEST_F(AuthStoreTest, ConcurrentPersistsRunOneAtATimeAndAgree) {
  KeyStore keys;
  if (!keys.available()) GTEST_SKIP() << KeyStore::why_not();
  // A slow validation, so that the two calls overlap unless they are serialised.
  ScriptedAnswer slow = ScriptedAnswer::json(200, R"({"tier":"pro"})");
  slow.delay = 200ms;
  server.route("GET", CAPABILITIES, slow);
  serve_library(server);

  // The keys carry the round number, so a value left from an earlier round cannot pass for a
  // result of this one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string a = fmt::format("sk_a_{}", round);
    const std::string b = fmt::format("sk_b_{}", round);
    const std::size_t first = server.requests().size();
    // The outer optional tells whether the thread delivered a result at all, the inner value
    // whether the sign-in succeeded.
    std::optional<std::expected<void, std::string>> result_a;
    std::optional<std::expected<void, std::string>> result_b;
    std::thread ta([&] { result_a = auth_store::persist_api_key(app, a, server.base_url(), "https://w.example"); });
    std::thread tb([&] { result_b = auth_store::persist_api_key(app, b, server.base_url(), "https://w.example"); });
    // Both threads must be joined before the results are read, as they write to these locals
    // without a lock.
    ta.join();
    tb.join();
    ASSERT_TRUE(result_a && *result_a);
    ASSERT_TRUE(result_b && *result_b);

    const auto stored = keychain_secrets::load_api_key();
    ASSERT_TRUE(stored.has_value());
    // Either key may win, but the state and the key store must hold the same one. Interleaved
    // calls could leave one key in the state and the other stored, which would show only after a
    // restart.
    EXPECT_EQ(app.shared().app.snapshot().api_key, stored);
    EXPECT_TRUE(*stored == a || *stored == b) << *stored;

    // Each call's three requests come together: the second validation starts
    // only after the first call has finished.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), first + 6);
    // In the second round first is 6, so the groups begin at 6 and 9. Each must open with a
    // validation, and the two requests after it must carry the same key. If the calls overlapped,
    // the second validation would land inside the first group.
    for (std::size_t group = 0; group < 2; ++group) {
      const auto& head = requests[first + group * 3];
      EXPECT_EQ(head.path(), CAPABILITIES);
      for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(requests[first + group * 3 + i].header("authorization"), head.header("authorization"));
      }
    }
  }
}

// ---------------------------------------------------------------- refresh_capabilities

TEST(AuthStoreRefresh, EachAnswerChangesWhatItShould) {
  // What the account holds afterwards; it starts with the tier "old" and no
  // capture allowed.
  struct After {
    // The remaining members have defaults that describe an answer without any effect, so a row
    // names only what differs from that.
    std::string tier;
    CaptureFlags flags;
    bool known = false;
    bool reconnect = false;
    bool upgrade = false;
    std::size_t events = 0;
    // The answer counted, so the next staleness check asks nothing.
    bool stamped = false;
  };
  // Starts with every capture off, so that a flag missing from an answer visibly turns on instead
  // of keeping its old value.
  const CaptureFlags none_allowed{false, false, false, false};
  const After untouched{"old", none_allowed};
  // The positions after the flags are known, reconnect, upgrade, events, stamped. A rejected key
  // keeps tier and flags, sets the reconnection mark and counts as an answer, so the account is
  // not asked again at once.
  const After rejected{"old", none_allowed, false, true, false, 1, true};
  // A 426 sets its own mark and emits an event but does not count as an answer, so the next
  // staleness check asks again.
  const After upgrade{"old", none_allowed, false, false, true, 1, false};
  // For answers that decode: the capabilities become known, one event is emitted and the clock is
  // set.
  auto applied = [](std::string tier, CaptureFlags flags) {
    return After{std::move(tier), flags, true, false, false, 1, true};
  };
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    After after;
  };
  // An absent tier becomes "none" while an empty one is kept, and a null flag is treated like a
  // missing one. A flag of the wrong kind is different: it spoils the whole answer, so the account
  // keeps its earlier values and the answer does not count.
  const std::vector<Case> cases = {
      {"every field",
       ScriptedAnswer::json(
           200, R"({"tier":"pro","capture":{"snap_page":false,"save_link":true,"add_file":false,"drop_audio":true}})"),
       applied("pro", {false, true, false, true})},
      {"no tier, no capture", ScriptedAnswer::json(200, "{}"), applied("none", {})},
      {"only snap_page false", ScriptedAnswer::json(200, R"({"tier":"team","capture":{"snap_page":false}})"),
       applied("team", {false, true, true, true})},
      {"empty tier kept, null capture", ScriptedAnswer::json(200, R"({"tier":"","capture":null})"), applied("", {})},
      {"null flag counts as absent", ScriptedAnswer::json(200, R"({"capture":{"save_link":null,"add_file":false}})"),
       applied("none", {true, true, false, true})},
      {"401", ScriptedAnswer::json(401, "{}"), rejected},
      {"403", ScriptedAnswer::json(403, R"({"error":"blocked"})"), rejected},
      {"426", ScriptedAnswer::json(426, "{}"), upgrade},
      {"429", ScriptedAnswer{.status = 429, .headers = {{"Retry-After", "5"}}}, untouched},
      {"500", ScriptedAnswer::json(500, R"({"error":"boom"})"), untouched},
      {"redirect", ScriptedAnswer{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}}, untouched},
      {"200 not JSON", ScriptedAnswer::json(200, "nope"), untouched},
      {"200 flag of the wrong kind", ScriptedAnswer::json(200, R"({"capture":{"snap_page":"no"}})"), untouched},
      {"unreachable", ScriptedAnswer{.behaviour = Behaviour::DropConnection}, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows may have set the shared clock. Without this reset, the staleness check at the
    // end of the loop would measure their answers.
    auth_store::set_capabilities_fetch_age_for_tests(std::nullopt);
    Sandbox sandbox;
    HttpTestServer server;
    server.route("GET", CAPABILITIES, c.answer);
    FakeApp app;
    connect(app, server.base_url());
    {
      // The lock ends with this block, before the refresh needs the state.
      auto state = app.shared().app.lock();
      state->tier = "old";
      state->capture_flags = none_allowed;
    }

    auth_store::refresh_capabilities(app);

    const AppState state = app.shared().app.snapshot();
    EXPECT_EQ(state.tier, c.after.tier);
    EXPECT_EQ(flags_text(state.capture_flags), flags_text(c.after.flags));
    EXPECT_EQ(state.capabilities_known, c.after.known);
    EXPECT_EQ(state.needs_reconnect, c.after.reconnect);
    EXPECT_EQ(state.force_upgrade, c.after.upgrade);
    // Whatever the service says, a refresh must not sign the user out: key and connection survive
    // even a 401.
    EXPECT_EQ(state.api_key, KEY);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(refresh_events(app), c.after.events);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), std::string("Bearer ") + KEY);
    // config.json is written only when an answer was applied. The sandbox starts empty, so for a
    // failure the file must still be missing and not merely unchanged.
    if (c.after.known) {
      const auto stored = sandbox.stored();
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ((*stored)["tier"], c.after.tier);
      EXPECT_EQ((*stored)["capture_flags"], to_stored_json(c.after.flags));
    } else {
      EXPECT_EQ(sandbox.stored(), std::nullopt);
    }

    // Makes the clock visible from outside: a counted answer leaves the total at 1, while any
    // other lets this call go out as a second request.
    auth_store::refresh_capabilities_if_stale(app);
    EXPECT_EQ(server.requests().size(), c.after.stamped ? 1u : 2u);
  }
}

TEST_F(AuthStoreTest, ASuccessfulRefreshEndsAReconnectionMark) {
  connect(app, server.base_url());
  // The first refresh gets the 401, the second the 200. The third refresh further down also has to
  // succeed, so it relies on the last answer being served again.
  server.route_sequence("GET", CAPABILITIES,
                        {ScriptedAnswer::json(401, "{}"), ScriptedAnswer::json(200, R"({"tier":"pro"})")});

  auth_store::refresh_capabilities(app);
  EXPECT_TRUE(app.shared().app.snapshot().needs_reconnect);
  auth_store::refresh_capabilities(app);
  EXPECT_FALSE(app.shared().app.snapshot().needs_reconnect);

  // The mark set from elsewhere (an upload's 401) is ended the same way.
  std::thread([&] { auth_store::mark_needs_reconnect(app); }).join();
  EXPECT_TRUE(app.shared().app.snapshot().needs_reconnect);
  // One event each for the 401, the success that followed and the mark set on the other thread.
  EXPECT_EQ(refresh_events(app), 3u);
  auth_store::refresh_capabilities(app);
  EXPECT_FALSE(app.shared().app.snapshot().needs_reconnect);
  EXPECT_EQ(refresh_events(app), 4u);
}

TEST_F(AuthStoreTest, NothingIsAskedWithoutAnAccount) {
  serve_library(server);
  // Good answers are in place, so a request sent by mistake would change the state and not just
  // fail quietly.
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(200, "{}"));
  struct Case {
    const char* name;
    bool connected;
    std::optional<std::string> key;
    std::function<void(AppHandle&)> run;
  };
  // The library snapshot needs both the key and the connected flag, so each is taken away in turn.
  // The two capabilities calls are tried without a key.
  const std::vector<Case> cases = {
      {"capabilities without a key, though connected", true, std::nullopt, auth_store::refresh_capabilities},
      {"stale check without a key", true, std::nullopt, auth_store::refresh_capabilities_if_stale},
      {"snapshot while not connected, though a key is present", false, KEY, auth_store::refresh_library_snapshot},
      {"snapshot connected without a key", true, std::nullopt, auth_store::refresh_library_snapshot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto state = app.shared().app.lock();
      state->api_base = server.base_url();
      state->connected = c.connected;
      state->api_key = c.key;
    }
    const std::string before = describe(app.shared().app.snapshot());
    // The calls return nothing, so doing nothing is shown by an unchanged description here, and by
    // the absence of connections and events after the loop.
    c.run(app);
    EXPECT_EQ(describe(app.shared().app.snapshot()), before);
  }
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(AuthStoreTest, StaleOnlyFromNineHundredSeconds) {
  connect(app, server.base_url());
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(429, "{}"));  // counts for nothing, so the stamp stays
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> age;
    bool asks;
  };
  // The limit is inclusive: at 899 seconds the last answer is still good, at 900 it is stale. A
  // missing age means that no answer has counted yet, so the check asks.
  const Case cases[] = {
      {"never answered", std::nullopt, true},
      {"just now", 0s, false},
      {"899 s ago", 899s, false},
      {"900 s ago", 900s, true},
      {"an hour ago", 3600s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, which makes the age exact without waiting and independent of the row
    // before.
    auth_store::set_capabilities_fetch_age_for_tests(c.age);
    const std::size_t before = server.requests().size();
    auth_store::refresh_capabilities_if_stale(app);
    EXPECT_EQ(server.requests().size() - before, c.asks ? 1u : 0u);
  }
}

// ---------------------------------------------------------------- refresh_library_snapshot

TEST_F(AuthStoreTest, SnapshotTakesCountAndRecentItemsAndEmitsNothing) {
  connect(app, server.base_url());
  serve_library(server);

  auth_store::refresh_library_snapshot(app);

  const AppState state = app.shared().app.snapshot();
  EXPECT_EQ(state.item_count, 42u);
  EXPECT_EQ(state.recent_captures, SERVED_RECENT);
  // The snapshot changes the state without telling the page, so a caller that wants the page to
  // update has to emit the event itself. This is how a sign-in can manage with one event for
  // everything.
  EXPECT_TRUE(app.events().empty());
  const auto requests = server.requests();
  // Two requests without a capabilities call, so a library refresh does not move the staleness
  // clock by asking for them.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, STATS);
  EXPECT_EQ(requests[1].target, std::string(CONTEXT) + "?limit=20");
}

TEST_F(AuthStoreTest, EachSnapshotRequestFailsOnItsOwn) {
  const std::vector<CaptureItem> old_recent = {{"old", "Old", "text", "2020-01-01", std::nullopt}};
  const ScriptedAnswer stats_ok = ScriptedAnswer::json(200, R"({"total_items":9})");
  const ScriptedAnswer context_ok =
      ScriptedAnswer::json(200, R"({"items":[{"id":"new","title":"New","type":"link"}]})");
  const ScriptedAnswer failed = ScriptedAnswer::json(500, R"({"error":"down"})");
  // A 200 whose list is null must be treated like a failed request: the old items stay and are not
  // replaced by an empty list.
  const ScriptedAnswer undecodable = ScriptedAnswer::json(200, R"({"items":null})");
  struct Case {
    const char* name;
    ScriptedAnswer stats;
    ScriptedAnswer context;
    std::uint32_t count;
    std::vector<CaptureItem> recent;
  };
  const std::vector<CaptureItem> new_recent = {{"new", "New", "link", "", std::nullopt}};
  // The account is seeded with count 5 and the item "old", and the good answers carry 9 and "new".
  // The expected values therefore show for each half whether it was updated or kept.
  const std::vector<Case> cases = {
      {"statistics fail", failed, context_ok, 5, new_recent},
      {"recent items fail", stats_ok, failed, 9, old_recent},
      {"recent items undecodable", stats_ok, undecodable, 9, old_recent},
      {"both fail", failed, failed, 5, old_recent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer service;
    service.route("GET", STATS, c.stats);
    service.route("GET", CONTEXT, c.context);
    // Server and app are created per case and hide the fixture's, so that the count of two
    // requests below belongs to this case alone.
    FakeApp app;
    connect(app, service.base_url());
    {
      auto state = app.shared().app.lock();
      state->item_count = 5;
      state->recent_captures = old_recent;
    }
    auth_store::refresh_library_snapshot(app);
    const AppState state = app.shared().app.snapshot();
    EXPECT_EQ(state.item_count, c.count);
    EXPECT_EQ(state.recent_captures, c.recent);
    ASSERT_EQ(service.requests().size(), 2u) << "the recent items are asked for whatever the statistics gave";
    EXPECT_EQ(service.requests()[1].path(), CONTEXT);
  }
}

// ---------------------------------------------------------------- answers for an account that changed

TEST(AuthStoreStaleAnswers, AnAnswerForAnAccountThatChangedMeanwhileIsDropped) {
  // A change to the account that is made while a request is under way. apply gets the dispatcher
  // as well, since disconnect is run as a command and not by editing the state.
  struct Change {
    const char* name;
    bool needs_key_store;
    std::function<void(FakeApp&, commands::Dispatcher&)> apply;
  };
  // Between them the rows cover an account that is gone, one with a new key at the same address,
  // and one with the same key at another address. Comparing only the key would miss the last one.
  const std::vector<Change> changes = {
      {"disconnect", true,
       [](FakeApp&, commands::Dispatcher& dispatcher) {
         std::optional<commands::Outcome> outcome;
         // Nothing is pumped here: the command has to answer before dispatch returns, or the
         // assertion on the next line fails.
         dispatcher.dispatch("disconnect", commands::Json::object(), [&](commands::Outcome o) { outcome = o; });
         ASSERT_TRUE(outcome && outcome->has_value());
       }},
      {"another key", false, [](FakeApp& app, commands::Dispatcher&) { app.shared().app.lock()->api_key = "sk_new"; }},
      {"another API base", false,
       [](FakeApp& app, commands::Dispatcher&) { app.shared().app.lock()->api_base = "https://api.other.example"; }},
  };
  struct Request {
    const char* name;
    const char* path;
    ScriptedAnswer answer;
    std::function<void(AppHandle&)> run;
  };
  // Failures are included because they have effects too: a late 401, 403 or 426 must not mark an
  // account that it was not about.
  const std::vector<Request> requests = {
      {"capabilities 200", CAPABILITIES, ScriptedAnswer::json(200, R"({"tier":"pro","capture":{"snap_page":false}})"),
       auth_store::refresh_capabilities},
      {"capabilities 401", CAPABILITIES, ScriptedAnswer::json(401, "{}"), auth_store::refresh_capabilities},
      {"capabilities 403", CAPABILITIES, ScriptedAnswer::json(403, "{}"), auth_store::refresh_capabilities},
      {"capabilities 426", CAPABILITIES, ScriptedAnswer::json(426, "{}"), auth_store::refresh_capabilities},
      {"statistics", STATS, ScriptedAnswer::json(200, R"({"total_items":99})"), auth_store::refresh_library_snapshot},
  };
  for (const Change& change : changes) {
    // Optional, so that the key store is opened only for the change that needs it.
    std::optional<KeyStore> keys;
    if (change.needs_key_store) {
      keys.emplace();
      // GTEST_SKIP would end the whole test, so the row is reported on the console and passed over
      // while the other changes still run.
      if (!keys->available()) {
        std::printf("skipping \"%s\": %s\n", change.name, KeyStore::why_not().c_str());
        continue;
      }
    }
    for (const Request& request : requests) {
      SCOPED_TRACE(fmt::format("{} during {}", change.name, request.name));
      auth_store::set_capabilities_fetch_age_for_tests(std::nullopt);
      Sandbox sandbox;
      FakeApp app;
      commands::Dispatcher dispatcher(app);
      commands::register_account_commands(dispatcher);
      HttpTestServer server;
      // Comes before the route below, which replaces one of these answers when the request is for
      // statistics. The recent items that follow are then still served.
      serve_library(server);
      // The change happens while the request is with the service, before its answer leaves.
      std::mutex seen_mutex;
      // Still empty after the run means that the handler was never reached, in which case the
      // comparisons below would prove nothing.
      std::string after_change;
      std::size_t events_after_change = 0;
      // The handler works on the locals by reference, which holds because the refresh waits for
      // the answer inside this iteration. The mutex guards the two recorded values, as the handler
      // need not run on the test's thread.
      server.route("GET", request.path, [&](const ReceivedRequest&) {
        change.apply(app, dispatcher);
        std::lock_guard lock(seen_mutex);
        // The reference is taken after the change and not before it, because disconnect alters the
        // state and may emit events itself. What must not happen is anything further once the
        // answer arrives.
        after_change = describe(app.shared().app.snapshot());
        events_after_change = refresh_events(app);
        return request.answer;
      });
      connect(app, server.base_url());
      {
        // These values differ from the ones the service sends: tier team against pro, and 3 items
        // against 99. A late answer that was applied after all would therefore show in the
        // description.
        auto state = app.shared().app.lock();
        state->tier = "team";
        state->capture_flags = CaptureFlags{false, false, false, false};
        state->capabilities_known = true;
        state->item_count = 3;
        state->recent_captures = {{"kept", "Kept", "text", "2020-01-01", std::nullopt}};
      }

      request.run(app);

      std::lock_guard lock(seen_mutex);
      ASSERT_FALSE(after_change.empty()) << "the request reached the service";
      EXPECT_EQ(describe(app.shared().app.snapshot()), after_change);
      EXPECT_EQ(refresh_events(app), events_after_change);
      // Only disconnect has this flag set, so the check runs for the two changes that leave a key
      // in place.
      if (!change.needs_key_store) {
        // The dropped answer did not count: the account as it now is gets asked.
        const std::size_t before = server.requests().size();
        // Replaces the handler for capabilities requests, which would otherwise make the change a
        // second time and could move the address away again.
        server.route("GET", CAPABILITIES, ScriptedAnswer::json(429, "{}"));
        // One of the changes pointed the account at another host. It is brought back so that the
        // request can be counted here.
        app.shared().app.lock()->api_base = server.base_url();
        auth_store::refresh_capabilities_if_stale(app);
        EXPECT_EQ(server.requests().size(), before + 1);
      }
    }
  }
}

}  // namespace
}  // namespace shotharbor
