// The account commands through the dispatcher, against a scripted service on
// 127.0.0.1 and real config.json files: connecting with a pasted key,
// disconnecting, and the two snapshots the page reads. Cases that touch the
// API-key item run under desktop/tests/run-with-keyring and are skipped (or
// check less) without it.

#include "build_config.hpp"
#include "cloud/auth_store.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/config.hpp"
#include "core/config_store.hpp"
#include "library/offline_queue.hpp"
#include "library/reachability.hpp"
#include "support/full_backlog.hpp"
#include "platform/keychain_secrets.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using commands::Outcome;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;

// Used both to script the service and to check what it was asked: the connect tests expect this
// path to be the first request of each connect.
constexpr const char* CAPABILITIES = "/api/v1/capabilities";


// Replaces whatever the file held and creates missing parent folders first. Binary mode writes the
// text byte for byte, and the temporary stream closes at the end of the statement, so the file is
// complete before the next line reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using test_support::KeyStore;
using test_support::Sandbox;

// Flattens the state into one line, so that "nothing changed" is a single string comparison and a
// failure prints both sides whole. A field left out here is not covered by the tests that compare
// this way; of the recent captures only the ids take part. With the values from fill() it holds
// "flags=truefalsetruefalse", "items=7" and "recent=[i1,]".
std::string describe(const AppState& s) {
  std::string recent;
  for (const auto& item : s.recent_captures) recent += item.id + ",";
  const auto& f = s.capture_flags;
  return fmt::format(
      "api_base={} web_base={} api_key={} connected={} tier={} flags={}{}{}{} known={} reconnect={} upgrade={} "
      "items={} recent=[{}] sync={}",
      s.api_base, s.web_base, s.api_key.value_or("<none>"), s.connected, s.tier, f.snapPage, f.saveLink, f.addFile,
      f.dropAudio, s.capabilities_known, s.needs_reconnect, s.force_upgrade, s.item_count, recent,
      static_cast<int>(s.sync_status));
}

// A connected account with every field away from its default.
void fill(FakeApp& app, const std::string& api_base, const std::optional<std::string>& key) {
  // Held to the end of the function, so all the fields change under one lock.
  auto state = app.shared().app.lock();
  state->api_base = api_base;
  state->web_base = "https://web.example.com";
  // May be nullopt while connected stays true, which lets a test disconnect an account that has no
  // key to delete.
  state->api_key = key;
  state->connected = true;
  state->tier = "pro";
  // Alternating values, so that two neighbouring flags swapped on the way to the page or the store
  // would show.
  state->capture_flags = CaptureFlags{true, false, true, false};
  state->capabilities_known = true;
  state->needs_reconnect = true;
  state->force_upgrade = true;
  state->item_count = 7;
  // The missing thumbnail covers the null that the snapshot has to write for it.
  state->recent_captures = {{"i1", "Roadmap", "link", "2024-05-01T10:00:00Z", std::nullopt}};
  state->sync_status = SyncStatus::Syncing;
}

// Gives each test its own sandbox, service, app and dispatcher, with the account commands
// registered once all of them exist. Tests change state through fill() or the stores, run a
// command through call(), then compare the state, the events, the stored file and the requests.
class AccountCommands : public ::testing::Test {
 protected:
  AccountCommands() { commands::register_account_commands(dispatcher); }

  // Calls a command as the page does and waits (bounded) for its answer.
  Outcome call(std::string_view name, commands::Json args = commands::Json::object()) {
    std::optional<Outcome> outcome;
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The answer may be delivered through the main thread's queue, so that queue has to be pumped
    // here or the wait would run to its 30 s limit.
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s)) << name << " did not answer";
    // A command that never answered becomes an ordinary error, so the caller's own check fails
    // instead of an empty optional being read.
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  // Counts since the app was built, not since the last call; a test that calls twice expects the
  // sum.
  std::size_t refresh_events() const { return app.events_named("refresh-state").size(); }

  // Members are built in this order and destroyed in reverse: the sandbox is in place before the
  // app exists and outlives it, and the dispatcher comes after the app it refers to.
  Sandbox sandbox;
  HttpTestServer server;
  FakeApp app;
  commands::Dispatcher dispatcher{app};
};

// ---------------------------------------------------------------- save_api_key

TEST_F(AccountCommands, SaveApiKeySendsAndStoresTheKeyAsGiven) {
  KeyStore keys;
  if (!keys.available()) GTEST_SKIP() << KeyStore::why_not();
  // Between them these answers supply what is checked below: the tier "pro" from this one and the
  // item count 3 from the stats.
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(200, R"({"tier":"pro"})"));
  server.route("GET", "/api/v1/stats", ScriptedAnswer::json(200, R"({"total_items":3})"));
  server.route("GET", "/api/v1/context", ScriptedAnswer::json(200, R"({"items":[]})"));
  const std::string spaced = "  sk_live_spaced  ";
  const std::string default_web = AppState::defaults().web_base;

  // A web base that is absent or null is the service's own.
  const std::vector<commands::Json> calls = {
      {{"apiKey", spaced}, {"apiBase", server.base_url()}},
      {{"apiKey", spaced}, {"apiBase", server.base_url()}, {"webBase", nullptr}, {"ignored", 1}},
  };
  for (const auto& args : calls) {
    SCOPED_TRACE(args.dump());
    // The server keeps the requests of both rounds, so this count is also the index of the first
    // request the coming call makes.
    const std::size_t before = server.requests().size();
    auto outcome = call("save_api_key", args);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, nullptr);

    const auto requests = server.requests();
    // Stops the test before requests[before] could index past the end.
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].path(), CAPABILITIES);
    // The server trims the value's end, so only the leading spaces show here;
    // the stored key shows both.
    EXPECT_EQ(requests[before].header("authorization"), "Bearer   sk_live_spaced");
    EXPECT_EQ(keychain_secrets::load_api_key(), spaced);
    const AppState state = app.shared().app.snapshot();
    EXPECT_EQ(state.api_key, spaced);
    EXPECT_EQ(state.api_base, server.base_url());
    EXPECT_EQ(state.web_base, default_web);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.tier, "pro");
    EXPECT_EQ(state.item_count, 3u);
    // Stops here if no file was written, since the next line dereferences the optional.
    ASSERT_TRUE(sandbox.stored().has_value());
    EXPECT_EQ((*sandbox.stored())["web_base"], default_web);
  }
  // One event for each of the two successful calls.
  EXPECT_EQ(refresh_events(), 2u);
}

// The built-in API origin is read once per process, so this runs in a fresh
// copy of the program that points it at the local service.
TEST(AccountCommandsDefaultOrigin, AnAbsentOrNullApiBaseIsTheServiceOrigin) {
  // This style starts the program again and runs the test from its top in the child, so nothing
  // has read the origin there yet. The child also builds its own sandbox and server.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Sandbox sandbox;
  HttpTestServer server;
  // A refusal gives both calls the same known error text, and it can only come after the request
  // has gone out, so the error and the request can both be matched.
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(401, "{}"));
  // The parent sees only the child's exit code and stderr, so the child prints its errors and the
  // requests its server got for the pattern to match. The state starts with another API base: a
  // connect that fell back on it would leave "seen=" without the two requests. The environment
  // change stays in the child.
  EXPECT_EXIT(
      {
        ::setenv("SHOTHARBOR_DEFAULT_API_BASE", server.base_url().c_str(), 1);
        FakeApp app;
        app.shared().app.lock()->api_base = "https://stored.example";
        commands::Dispatcher dispatcher(app);
        commands::register_account_commands(dispatcher);
        std::string errors;
        for (const auto& args :
             {commands::Json{{"apiKey", "sk_a"}}, commands::Json{{"apiKey", "sk_b"}, {"apiBase", nullptr}}}) {
          std::optional<Outcome> outcome;
          dispatcher.dispatch("save_api_key", args, [&](Outcome o) { outcome = std::move(o); });
          app.pump_until([&] { return outcome.has_value(); }, 30s);
          // "?" stands for a call that succeeded or never answered; either one breaks the match.
          errors += outcome && !outcome->has_value() ? outcome->error() : std::string("?");
          errors += "|";
        }
        std::string seen;
        for (const auto& request : server.requests()) {
          seen += request.path() + " " + request.header("authorization").value_or("") + "|";
        }
        std::fprintf(stderr, "errors=%s\nseen=%s\n", errors.c_str(), seen.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "errors=Session expired. Open Settings and reconnect your API key.\\|"
      "Session expired. Open Settings and reconnect your API key.\\|\n"
      "seen=/api/v1/capabilities Bearer sk_a\\|/api/v1/capabilities Bearer sk_b\\|");
}

// A refusal has to come before anything happens: no connection, no change in memory, no event, no
// config file and no stored key. These are checked once after the loop, so they hold for all the
// cases together.
TEST_F(AccountCommands, SaveApiKeyRefusesWhatItMustNotSendTheKeyTo) {
  // Not a reason to skip: only the last check needs the key store.
  KeyStore keys;
  // Would accept the key, so a request that slipped through would turn a refusal into a success.
  server.route("GET", CAPABILITIES, ScriptedAnswer::json(200, "{}"));
  const std::string api_refused =
      "The API address must be an absolute https URL (or http on this computer's loopback address)";
  const std::string web_refused =
      "The web address must be an absolute https URL (or http on this computer's loopback address)";
  struct Case {
    const char* name;
    commands::Json args;
    // Empty: the dispatcher's own argument error.
    std::string error;
  };
  // A plain http address on loopback, which the rule allows. In the web address cases the API base
  // is therefore acceptable and only the web base can be the reason for the refusal.
  const std::string base = server.base_url();
  const std::vector<Case> cases = {
      {"empty API base", {{"apiKey", "sk"}, {"apiBase", ""}}, api_refused},
      {"ftp API base", {{"apiKey", "sk"}, {"apiBase", "ftp://x"}}, api_refused},
      {"plain http elsewhere", {{"apiKey", "sk"}, {"apiBase", "http://api.example.com"}}, api_refused},
      {"no scheme", {{"apiKey", "sk"}, {"apiBase", "127.0.0.1:8080"}}, api_refused},
      {"relative", {{"apiKey", "sk"}, {"apiBase", "/api"}}, api_refused},
      {"empty web base", {{"apiKey", "sk"}, {"apiBase", base}, {"webBase", ""}}, web_refused},
      {"script web base", {{"apiKey", "sk"}, {"apiBase", base}, {"webBase", "javascript:alert(1)"}}, web_refused},
      {"http on the local network",
       {{"apiKey", "sk"}, {"apiBase", base}, {"webBase", "http://192.168.1.10"}},
       web_refused},
      {"no key", {{"apiBase", base}}, ""},
      {"key not a text", {{"apiKey", 42}, {"apiBase", base}}, ""},
      {"API base not a text", {{"apiKey", "sk"}, {"apiBase", false}}, ""},
  };
  // Starts from a connected account, so a refusal that had already cleared or replaced part of it
  // would show in the comparison.
  fill(app, "https://api.before.example", "sk_before");
  const std::string before = describe(app.shared().app.snapshot());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = call("save_api_key", c.args);
    ASSERT_FALSE(outcome);
    if (c.error.empty()) {
      // The wording is the dispatcher's own; only the command's name in it is relied on.
      EXPECT_NE(outcome.error().find("save_api_key"), std::string::npos) << outcome.error();
    } else {
      EXPECT_EQ(outcome.error(), c.error);
    }
  }
  // Counts connections rather than requests, so even one opened and dropped without a request
  // would fail.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(describe(app.shared().app.snapshot()), before);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(sandbox.stored(), std::nullopt);
  if (keys.available()) {
    EXPECT_EQ(keychain_secrets::load_api_key(), std::nullopt);
  }
}

// ---------------------------------------------------------------- disconnect

TEST_F(AccountCommands, DisconnectForgetsTheAccountAndKeepsTheOrigins) {
  KeyStore keys;
  if (!keys.available()) GTEST_SKIP() << KeyStore::why_not();
  struct Case {
    const char* name;
    bool key_stored;
  };
  // Each round builds its own sandbox, app and dispatcher, which hide the fixture's, so files and
  // events don't carry over. The second round finds no key because the first one's disconnect
  // deleted it.
  for (const Case c : {Case{"with a stored key", true}, Case{"without any stored key", false}}) {
    SCOPED_TRACE(c.name);
    Sandbox fresh;
    FakeApp app;
    commands::Dispatcher dispatcher(app);
    commands::register_account_commands(dispatcher);
    const Json settings = to_stored_json(Settings{});
    // Mixes what has to go (api_key, tier, capture_flags) with what has to stay (both origins,
    // settings, build_hash).
    write_file(fresh.config_file(), Json{{"api_key", "sk_legacy"},
                                         {"api_base", "https://api.example.com"},
                                         {"web_base", "https://web.example.com"},
                                         {"tier", "pro"},
                                         {"capture_flags", to_stored_json(CaptureFlags{true, false, true, false})},
                                         {"settings", settings},
                                         {"build_hash", "1-2"}}
                                        .dump());
    if (c.key_stored) {
      ASSERT_TRUE(keychain_secrets::save_api_key("sk_live_1"));
    }
    fill(app, "https://api.example.com", "sk_live_1");
    // Differs from the Syncing that fill() sets and is expected again below: disconnecting leaves
    // the sync status alone.
    app.shared().app.lock()->sync_status = SyncStatus::Error;

    std::optional<Outcome> outcome;
    // Dispatched directly instead of through call(), which would pump the queue and hide an answer
    // that came late.
    ASSERT_TRUE(dispatcher.dispatch("disconnect", commands::Json::object(), [&](Outcome o) { outcome = o; }));
    ASSERT_TRUE(outcome.has_value()) << "answered on the main thread, at once";
    ASSERT_TRUE(*outcome) << outcome->error();
    EXPECT_EQ(**outcome, nullptr);

    EXPECT_EQ(keychain_secrets::load_api_key(), std::nullopt);
    // Compares the whole object, so the forgotten keys must be absent, not merely null.
    EXPECT_EQ(fresh.stored(), (Json{{"api_base", "https://api.example.com"},
                                    {"web_base", "https://web.example.com"},
                                    {"settings", settings},
                                    {"build_hash", "1-2"}}));
    // Everything but the two origins and the sync status returns to its default.
    AppState expected = AppState::defaults();
    expected.api_base = "https://api.example.com";
    expected.web_base = "https://web.example.com";
    expected.sync_status = SyncStatus::Error;
    EXPECT_EQ(describe(app.shared().app.snapshot()), describe(expected));
    const auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "refresh-state");
    EXPECT_EQ(events[0].payload, nullptr);
  }
}

// Disconnecting is all or nothing: if the config can't be saved, the key, the state in memory and
// the page's view must all stay as they were. A key deleted before the save had succeeded would
// fail this test.
TEST_F(AccountCommands, DisconnectWithAStoreThatCannotBeSavedChangesNothing) {
  KeyStore keys;
  write_file(sandbox.config_file(),
             R"({"api_base":"https://api.example.com","tier":"pro",)"
             R"("capture_flags":{"snapPage":true,"saveLink":false,"addFile":true,"dropAudio":false}})");
  const Json stored_before = *sandbox.stored();
  ASSERT_TRUE(config_store::open());  // read now, while the file is there
  if (keys.available()) {
    ASSERT_TRUE(keychain_secrets::save_api_key("sk_live_1"));
  }
  fill(app, "https://api.example.com", "sk_live_1");
  const std::string before = describe(app.shared().app.snapshot());

  // The data folder becomes a file: nothing can be written there.
  const fs::path away = sandbox.root.path() / "away";
  // Putting a plain file where the folder was makes writing fail whatever rights the user running
  // the tests has, which removing write permission would not do for root.
  fs::rename(sandbox.data_dir(), away);
  write_file(sandbox.data_dir(), "not a folder");

  auto outcome = call("disconnect");
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_EQ(describe(app.shared().app.snapshot()), before);
  EXPECT_TRUE(app.events().empty());
  if (keys.available()) {
    EXPECT_EQ(keychain_secrets::load_api_key(), "sk_live_1");
  }

  // Nor is half a disconnect left in memory for the next save to write.
  fs::remove(sandbox.data_dir());
  // The original folder returns with its config.json untouched, so whatever the next save changes
  // comes from what the process holds in memory.
  fs::rename(away, sandbox.data_dir());
  Settings changed;
  changed.ocrOnCapture = true;
  ASSERT_TRUE(config::save_settings(changed));
  // Only the settings may differ. Had the failed disconnect already dropped the tier or the flags
  // in memory, this save would write the file without them.
  Json expected = stored_before;
  expected["settings"] = to_stored_json(changed);
  EXPECT_EQ(sandbox.stored(), expected);
}

// ---------------------------------------------------------------- snapshots
//
// These run the reachability probe against its built-in address, which may
// take up to 2 s each; isOnline is whatever it answers.

TEST_F(AccountCommands, AppStateAndApiConfigAnswerEveryKeyInOrder) {
  fill(app, "https://api.example.com", "sk_live_1");
  // Two entries of different kinds, which give the offlineQueueCount of 2 expected below.
  ASSERT_TRUE(offline_queue::queue_link("https://example.com/a", "A", false));
  ASSERT_TRUE(offline_queue::queue_text("note", "B", true));

  auto state = call("get_app_state");
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE((*state)["isOnline"].is_boolean());
  // Depends on the machine's network, so the answer's own value is put into the expected text.
  const bool online = (*state)["isOnline"].get<bool>();
  // Comparing the dumped text checks the order of the keys as well as their values. The item count
  // of 7 is the account's total and is independent of the single recent capture listed. Doubled
  // braces are fmt's escape for one literal brace.
  EXPECT_EQ(state->dump(),
            fmt::format(R"({{"connected":true,"itemCount":7,"recentCaptures":[{{"id":"i1","title":"Roadmap",)"
                        R"("type":"link","createdAt":"2024-05-01T10:00:00Z","thumbnailUrl":null}}],)"
                        R"("syncStatus":"syncing","offlineQueueCount":2,"isOnline":{},"forceUpgrade":true,)"
                        R"("tier":"pro","captureFlags":{{"snapPage":true,"saveLink":false,"addFile":true,)"
                        R"("dropAudio":false}},"capabilitiesKnown":true,"needsReconnect":true}})",
                        online));

  auto config = call("get_api_config");
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE((*config)["isOnline"].is_boolean());
  EXPECT_EQ(
      config->dump(),
      fmt::format(R"({{"apiBase":"https://api.example.com","apiKey":"sk_live_1","connected":true,"isOnline":{}}})",
                  (*config)["isOnline"].get<bool>()));
}

TEST_F(AccountCommands, AppStateCountsTheQueueWithoutReadingItsIndex) {
  // The window asks for the snapshot on its own thread: the count is the one
  // this process knows, never a read of a possibly long index.
  fill(app, "https://api.example.com", "sk_live_1");
  ASSERT_TRUE(offline_queue::queue_link("https://example.com/a", "A", false));
  ASSERT_TRUE(offline_queue::queue_text("note", "B", false));
  const fs::path index = *offline_queue::get_queue_dir() / "queue.json";
  // Spoils the index behind the queue's back: a snapshot that read the file could not arrive at 2.
  write_file(index, "not the index the queue wrote");

  auto state = call("get_app_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["offlineQueueCount"], 2);

  // The next change reads the index anew (it no longer parses: moved aside)
  // and the count follows what was written.
  ASSERT_TRUE(offline_queue::queue_text("after", "C", false));
  // Down from 2 to 1: the first two entries were listed only in the spoiled index, so the new one
  // contains just "after".
  EXPECT_EQ((*call("get_app_state"))["offlineQueueCount"], 1);
}

TEST_F(AccountCommands, SnapshotsNeverWaitForTheNetworkCheck) {
  // The probe address swallows connections, as a captive network does:
  // each check takes its whole time-out. (Read once, by the first check of
  // this test's process.)
  test_support::FullBacklog swallowing;
  // Unless the backlog is really full, connections could complete and the time limits below would
  // prove nothing.
  ASSERT_TRUE(swallowing.full());
  // Has to be set before the first snapshot, since that may start the check that reads it.
  ScopedEnv probe("SHOTHARBOR_PROBE_ADDR", swallowing.address());
  fill(app, "https://api.example.com", "sk_live_1");
  // Ten calls alternate between the two snapshots. One that waited for a check would take about
  // its whole time-out, up to 2 s, well past the 500 ms allowed for each call.
  for (int i = 0; i < 10; ++i) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(call(i % 2 == 0 ? "get_app_state" : "get_api_config"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "call " << i;
  }
  // Meanwhile a caller that needs an answer gets the one check's answer.
  EXPECT_FALSE(offline_queue::is_online());
}

TEST_F(AccountCommands, AfterDisconnectTheSnapshotsShowNoAccount) {
  // Disconnecting deletes the one key item, which other test processes may be using.
  test_support::KeyringLock lock;
  // No key in the state, so the test also runs where there is no key store.
  fill(app, "https://api.example.com", std::nullopt);
  // Without a key the store's deletion fails; that is passed over.
  ASSERT_TRUE(call("disconnect"));

  auto state = call("get_app_state");
  ASSERT_TRUE(state) << state.error();
  commands::Json expected_state = *state;
  // Takes out the one value that depends on the network, and the count of 1 proves that the key
  // was there.
  EXPECT_EQ(expected_state.erase("isOnline"), 1u);
  // "syncing" is left over from fill(), as disconnecting doesn't reset it. The flags go back to
  // all true, and capabilitiesKnown to false.
  EXPECT_EQ(expected_state.dump(),
            R"({"connected":false,"itemCount":0,"recentCaptures":[],"syncStatus":"syncing","offlineQueueCount":0,)"
            R"("forceUpgrade":false,"tier":"none","captureFlags":{"snapPage":true,"saveLink":true,"addFile":true,)"
            R"("dropAudio":true},"capabilitiesKnown":false,"needsReconnect":false})");

  auto config = call("get_api_config");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ((*config)["apiBase"], "https://api.example.com");
  // Needed before the next line: operator[] on a JSON object that isn't const inserts null for a
  // missing key, so the comparison with nullptr would pass even if apiKey had been left out.
  ASSERT_TRUE(config->contains("apiKey"));
  EXPECT_EQ((*config)["apiKey"], nullptr);
  EXPECT_EQ((*config)["connected"], false);
}

}  // namespace
}  // namespace shotharbor
