/*
 * Exercises the update check from version comparison to the command the page calls, mostly against
 * a local HTTP server. A test scripts the manifest answer, runs a check, then looks at the result,
 * the events the app received, the requests the server saw and the force-upgrade flag in shared
 * state. The dismissed version comes from a callback, so the fixture can swap it without touching
 * stored settings; the last test uses the real settings and environment instead. The answer must
 * be routed before the check starts, and events and the flag build up in an app across checks.
 */
#include "core/updates.hpp"

#include "commands/registry.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace shotharbor::updates {
namespace {

using test_support::Behaviour;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ScriptedAnswer;

// Used both to register the route and to build the manifest URL, so the two cannot drift apart.
constexpr const char* MANIFEST_PATH = "/releases/latest.json";

// Covers parsing and comparison together: the text is reduced to a list of numbers, and the lists
// are compared from the left.
TEST(VersionNumbers, ComparedAsNumbersAgainstTheRunningVersion) {
  struct Case {
    std::string version;
    std::vector<std::uint64_t> numbers;
    bool newer_than_running;
  };
  // Leading blanks and any run of lowercase v are dropped, and a part that is no number adds
  // nothing instead of failing. So "V1.0" gives {0}, because "V1" is skipped, and "0.2.1-rc.2"
  // gives {0, 2, 1, 2}, which counts as newer than 0.2.1. One plus sign is accepted, two are not.
  // A part above the 64-bit maximum is skipped too: 18446744073709551616.5 leaves {5}.
  const std::vector<Case> cases = {
      {"0.2.1", {0, 2, 1}, false},
      {"v0.3.0", {0, 3, 0}, true},
      {"  0.3.0\t", {0, 3, 0}, true},
      {"vv0.3.0", {0, 3, 0}, true},
      {"0.10.0", {0, 10, 0}, true},
      {"0.2.1-beta", {0, 2, 1}, false},
      {"0.2.1.1", {0, 2, 1, 1}, true},
      {"0.2.1.0", {0, 2, 1, 0}, false},
      {"0.2.1-rc.2", {0, 2, 1, 2}, true},
      {"release", {}, false},
      {"V1.0", {0}, false},
      {"+0.+3.0", {0, 3, 0}, true},
      {"0.++3.0", {0, 0}, false},
      {"0..3", {0, 3}, true},
      {"18446744073709551616.5", {5}, true},
      {"18446744073709551615", {18446744073709551615ull}, true},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("version '" + c.version + "'");
    EXPECT_EQ(version_numbers(c.version), c.numbers);
    EXPECT_EQ(version_gt(c.version, "0.2.1"), c.newer_than_running);
  }
  // Equal lists are never newer, either way round.
  EXPECT_FALSE(version_gt("1.0", "1.0.0"));
  EXPECT_FALSE(version_gt("1.0.0", "1.0"));
  // 0.2 is read as 0.2.0, so the third number decides: 1 against 0.
  EXPECT_TRUE(version_gt("0.2.1", "0.2"));
}

// GoogleTest builds a new fixture for each test, so routes, events, the flag and the dismissal
// start clean. Within one test they persist, which the tests with several checks must allow for.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // Calling it again replaces the earlier answer on the same route; the table tests rely on that
  // to serve a new manifest for each case.
  void serve_manifest(const std::string& body) { server.route("GET", MANIFEST_PATH, ScriptedAnswer::json(200, body)); }

  std::expected<UpdateCheckResult, std::string> check() { return check_for_updates(app, source()); }

  CheckSource source() {
    // The callback holds the fixture by pointer and reads the field when called, so a dismissal
    // set after source() still counts. It takes the lock because the same source is also handed to
    // the background checker.
    return CheckSource{.manifest_url = server.url(MANIFEST_PATH), .dismissed_version = [this](AppHandle&) {
                         std::lock_guard lock(mutex);
                         return dismissed;
                       }};
  }

  void dismiss(std::optional<std::string> version) {
    std::lock_guard lock(mutex);
    dismissed = std::move(version);
  }

  bool force_upgrade_flag() { return app.shared().app.snapshot().force_upgrade; }

  HttpTestServer server;
  FakeApp app;
  std::mutex mutex;
  // Empty means nothing has been dismissed. Guarded by mutex.
  std::optional<std::string> dismissed;
};

TEST_F(UpdateCheckTest, NewerReleaseIsAnnounced) {
  // sha256, notes and channel have no place in the result; their presence must not make the check
  // fail.
  serve_manifest(
      R"({"version":"0.3.0","url":"https://shotharbor.app/download","notes_url":"https://shotharbor.app/notes",
                    "sha256":"ab12","notes":"Faster uploads","channel":"stable"})");

  auto result = check();

  ASSERT_TRUE(result) << result.error();
  const UpdateCheckResult expected{.hasUpdate = true,
                                   .currentVersion = "0.2.1",
                                   .latestVersion = "0.3.0",
                                   .downloadUrl = "https://shotharbor.app/download",
                                   .notesUrl = "https://shotharbor.app/notes",
                                   .forceUpgrade = false};
  EXPECT_EQ(*result, expected);
  // Without min_supported_version a newer release is only offered, not forced.
  EXPECT_FALSE(force_upgrade_flag());

  auto events = app.events_named(UPDATE_CHECK_EVENT);
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"hasUpdate":true,"currentVersion":"0.2.1","latestVersion":"0.3.0",)"
            R"("downloadUrl":"https://shotharbor.app/download","notesUrl":"https://shotharbor.app/notes",)"
            R"("forceUpgrade":false})");

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  // Asks caches along the way to revalidate, so a stale manifest does not hide a new release.
  EXPECT_EQ(received[0].header("cache-control"), "no-cache");
}

// The download address is withheld when there is nothing newer, even though the manifest has one,
// while the notes address is passed on.
TEST_F(UpdateCheckTest, SameVersionIsNoUpdateButKeepsTheNotes) {
  serve_manifest(
      R"({"version":"0.2.1","url":"https://shotharbor.app/download","notes_url":"https://shotharbor.app/n"})");

  auto result = check();

  ASSERT_TRUE(result) << result.error();
  // Every key present, absent values as null, in the page's order.
  EXPECT_EQ(nlohmann::ordered_json(*result).dump(),
            R"({"hasUpdate":false,"currentVersion":"0.2.1","latestVersion":"0.2.1","downloadUrl":null,)"
            R"("notesUrl":"https://shotharbor.app/n","forceUpgrade":false})");
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateCheckTest, ForcedUpgradeSetsTheFlagAndNothingClearsIt) {
  // The running 0.2.1 is below the minimum 0.3.0, which is what makes the upgrade forced.
  serve_manifest(R"({"version":"0.3.0","url":"https://shotharbor.app/download","min_supported_version":"0.3.0"})");

  auto forced = check();

  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(forced->hasUpdate);
  EXPECT_TRUE(forced->forceUpgrade);
  EXPECT_TRUE(force_upgrade_flag());
  EXPECT_EQ(app.events_named(UPDATE_CHECK_EVENT).size(), 1u);

  // A later manifest that no longer forces anything leaves the flag set.
  serve_manifest(R"({"version":"0.2.1","url":"https://shotharbor.app/download","min_supported_version":null})");
  // forceUpgrade in the result describes this check alone, while the flag in shared state
  // remembers the earlier one. That is why the two differ below.
  auto relaxed = check();
  ASSERT_TRUE(relaxed) << relaxed.error();
  EXPECT_FALSE(relaxed->forceUpgrade);
  EXPECT_TRUE(force_upgrade_flag());
}

// The dismissal is compared as text, not as numbers: "v0.3.0" and "0.3.0" parse to the same list,
// yet the first is still announced when the second was dismissed.
TEST_F(UpdateCheckTest, DismissedVersionSilencesOnlyItsExactText) {
  struct Case {
    std::string name;
    std::string manifest_version;
    std::optional<std::string> min_supported;
    std::optional<std::string> dismissed;
    bool event;
  };
  const std::vector<Case> cases = {
      {"nothing dismissed", "0.3.0", std::nullopt, std::nullopt, true},
      {"the same text", "0.3.0", std::nullopt, "0.3.0", false},
      {"the same version written with a v", "v0.3.0", std::nullopt, "0.3.0", true},
      {"an older dismissal", "0.3.0", std::nullopt, "0.2.9", true},
      {"dismissed while forced", "0.3.0", "0.3.0", "0.3.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, since the flag stays set once forced and earlier events would spoil
    // the count.
    FakeApp fresh;
    dismiss(c.dismissed);
    nlohmann::json manifest = {{"version", c.manifest_version}, {"url", "https://shotharbor.app/download"}};
    if (c.min_supported) manifest["min_supported_version"] = *c.min_supported;
    serve_manifest(manifest.dump());

    auto result = check_for_updates(fresh, source());

    ASSERT_TRUE(result) << result.error();
    // A dismissal holds back the event only; the returned result still reports the update.
    EXPECT_TRUE(result->hasUpdate);
    // The one minimum in the table, 0.3.0, is above the running version, so having a minimum means
    // being forced.
    EXPECT_EQ(result->forceUpgrade, c.min_supported.has_value());
    EXPECT_EQ(fresh.shared().app.snapshot().force_upgrade, c.min_supported.has_value());
    EXPECT_EQ(fresh.events_named(UPDATE_CHECK_EVENT).size(), c.event ? 1u : 0u);
  }
}

TEST_F(UpdateCheckTest, OnlyHttpsAddressesReachThePage) {
  struct Case {
    std::string url;
    std::optional<std::string> notes_url;
    std::optional<std::string> download;
    std::optional<std::string> notes;
  };
  // The scheme matches in any letter case and the address is passed on as written. An address with
  // no host, a leading space or a line break is dropped like one with another scheme.
  const std::vector<Case> cases = {
      {"https://shotharbor.app/d", "https://shotharbor.app/n", "https://shotharbor.app/d", "https://shotharbor.app/n"},
      {"HTTPS://Shotharbor.app/d", std::nullopt, "HTTPS://Shotharbor.app/d", std::nullopt},
      {"http://shotharbor.app/d", "http://shotharbor.app/n", std::nullopt, std::nullopt},
      {"file:///usr/bin/xterm", "javascript:alert(1)", std::nullopt, std::nullopt},
      {"shotharbor://connect", "ftp://shotharbor.app/n", std::nullopt, std::nullopt},
      {"https://", "https:///path", std::nullopt, std::nullopt},
      {" https://shotharbor.app/d", "https://shotharbor.app/n\nx", std::nullopt, std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    nlohmann::json manifest = {{"version", "0.3.0"}, {"url", c.url}};
    if (c.notes_url) manifest["notes_url"] = *c.notes_url;
    serve_manifest(manifest.dump());

    auto result = check();

    ASSERT_TRUE(result) << result.error();
    // A refused address becomes null; it does not fail the check or hide the update.
    EXPECT_TRUE(result->hasUpdate);
    EXPECT_EQ(result->downloadUrl, c.download);
    EXPECT_EQ(result->notesUrl, c.notes);
    // The app is shared by the cases, so the last event is the one this case caused.
    EXPECT_EQ(app.events_named(UPDATE_CHECK_EVENT).back().payload["downloadUrl"],
              c.download ? nlohmann::ordered_json(*c.download) : nlohmann::ordered_json(nullptr));
  }
}

TEST_F(UpdateCheckTest, ErrorStatusNamesNumberAndStandardPhrase) {
  // The phrase is ours, whatever the server writes on its status line.
  server.route("GET", MANIFEST_PATH, ScriptedAnswer{.status = 404, .body = "missing", .reason = "Nope"});

  auto result = check();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Update check HTTP 404 Not Found");
  EXPECT_TRUE(app.events().empty());
}

// Several bodies carry a minimum of 0.3.0, which would force an upgrade if a rejected manifest
// were acted on before it was fully validated.
TEST_F(UpdateCheckTest, InvalidManifestsChangeNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string mentions;
  };
  // The outer object is one level and the brackets add 128, making 129, one over the limit. In the
  // last case the notes alone fill 1048576 bytes, so the JSON around them pushes the body over. A
  // notes_url of the wrong type rejects the whole manifest, though leaving it out is fine.
  const std::vector<Case> cases = {
      {"no url", R"({"version":"0.3.0","min_supported_version":"0.3.0"})", "url"},
      {"url null", R"({"version":"0.3.0","url":null,"min_supported_version":"0.3.0"})", "url"},
      {"no version", R"({"url":"https://shotharbor.app/d"})", "version"},
      {"version a number", R"({"version":3,"url":"https://shotharbor.app/d","min_supported_version":"0.3.0"})",
       "version"},
      {"notes_url a number", R"({"version":"0.3.0","url":"https://shotharbor.app/d","notes_url":5})", "notes_url"},
      {"an array", R"([{"version":"0.3.0","url":"https://shotharbor.app/d"}])", "object"},
      {"not JSON", "<html>maintenance</html>", "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"nested 129 deep", R"({"version":"0.3.0","url":"https://shotharbor.app/d","x":)" + std::string(128, '[') +
                              std::string(128, ']') + "}",
       "nested deeper than 128 levels"},
      {"longer than a manifest is", R"({"version":"0.3.0","url":"https://shotharbor.app/d","notes":")" +
                                        std::string(1 << 20, 'n') + "\"}",
       "longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest(c.body);

    auto result = check();

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Invalid latest.json: ")) << result.error();
    EXPECT_NE(result.error().find(c.mentions), std::string::npos) << result.error();
  }
  // Checked once after the loop, because the shared app would still hold an event or flag from any
  // case.
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(force_upgrade_flag());
}

TEST_F(UpdateCheckTest, BodyCutShortIsAnInvalidManifest) {
  // The 200 status arrives before the connection drops, so the failure is reported as a bad
  // manifest and not as a failed request.
  server.route(
      "GET", MANIFEST_PATH,
      ScriptedAnswer{.status = 200, .body = R"({"version":"0.3.0"})", .behaviour = Behaviour::DropAfterHeaders});

  auto result = check();

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Invalid latest.json: ")) << result.error();
  // Some detail must follow the prefix; its wording is left open.
  EXPECT_GT(result.error().size(), std::string("Invalid latest.json: ").size());
}

TEST_F(UpdateCheckTest, RefusedConnectionFailsTheCheck) {
  std::string url;
  {
    // The server is gone at the end of this block and only its address is kept, so nothing listens
    // there when the check connects.
    HttpTestServer closed;
    url = closed.url(MANIFEST_PATH);
  }

  auto result = check_for_updates(app, CheckSource{.manifest_url = url});

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Update check failed: ")) << result.error();
  EXPECT_GT(result.error().size(), std::string("Update check failed: ").size());
}

// Takes the full 15 seconds of the check's time-out.
TEST_F(UpdateCheckTest, SilentServerFailsTheCheckAtItsTimeOut) {
  server.route("GET", MANIFEST_PATH, ScriptedAnswer{.behaviour = Behaviour::StallBeforeAnswer});

  auto result = check();

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Update check failed: ")) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  // A time-out is not retried within the same check.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateCheckTest, CheckerKeepsCheckingAfterAFailure) {
  // The wait below asks for three requests, one more than there are answers, so the last answer
  // has to be served again.
  server.route_sequence("GET", MANIFEST_PATH,
                        {ScriptedAnswer{.status = 500, .body = "down"},
                         ScriptedAnswer::json(200, R"({"version":"0.3.0","url":"https://shotharbor.app/d"})")});

  // The short schedule replaces the default one, so the test need not wait for real intervals.
  spawn_update_checker(
      app, CheckerSchedule{.first_delay = std::chrono::milliseconds(0), .interval = std::chrono::milliseconds(20)},
      source());

  // The first request gets the 500 and the next two each announce 0.3.0, as nothing is dismissed.
  // Events are waited for separately, since one follows its request only after the answer has been
  // handled.
  EXPECT_TRUE(server.wait_for_requests(3));
  EXPECT_TRUE(app.wait_for_events(UPDATE_CHECK_EVENT, 2));
}

// The command the page calls uses the default source: the manifest URL from
// the environment (read once, so this is the one test that uses it) and the
// dismissed version from the stored settings.
TEST(UpdateCheckCommand, UsesTheConfiguredManifestAndTheStoredDismissal) {
  HttpTestServer server;
  server.route("GET", MANIFEST_PATH,
               ScriptedAnswer::json(200, R"({"version":"1.0.0","url":"https://shotharbor.app/d"})"));
  // Must come before the first command call, which fixes the URL for the rest of the process.
  ASSERT_EQ(setenv(MANIFEST_URL_VARIABLE, server.url(MANIFEST_PATH).c_str(), 1), 0);
  const Settings before = config::get_settings();
  FakeApp app;
  commands::Dispatcher dispatcher(app);
  commands::register_update_commands(dispatcher);

  // The reply may come after dispatch returns, so the app is pumped until it is there. The
  // callback writes to a local by reference, and a missing reply turns into an error the caller
  // can print.
  auto call = [&] {
    std::optional<commands::Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch("check_for_updates", commands::Json::object(),
                                    [&](commands::Outcome reply) { outcome = std::move(reply); }));
    EXPECT_TRUE(app.pump_until([&] { return outcome.has_value(); }));
    return outcome.value_or(std::unexpected(std::string("no reply")));
  };

  auto announced = call();
  ASSERT_TRUE(announced) << announced.error();
  EXPECT_EQ(announced->dump(), R"({"hasUpdate":true,"currentVersion":"0.2.1","latestVersion":"1.0.0",)"
                               R"("downloadUrl":"https://shotharbor.app/d","notesUrl":null,"forceUpgrade":false})");
  EXPECT_EQ(app.events_named(UPDATE_CHECK_EVENT).size(), 1u);

  // Starts from the stored settings, so only the dismissal changes.
  Settings dismissed = before;
  dismissed.dismissedUpdateVersion = "1.0.0";
  ASSERT_TRUE(config::save_settings(dismissed));
  auto silent = call();
  ASSERT_TRUE(silent) << silent.error();
  // The page gets the same answer as before, while the event count stays at one.
  EXPECT_EQ(*silent, *announced);
  EXPECT_EQ(app.events_named(UPDATE_CHECK_EVENT).size(), 1u);

  // Each call fetched the manifest again; the first answer was not reused.
  EXPECT_EQ(server.requests().size(), 2u);
  unsetenv(MANIFEST_URL_VARIABLE);
  (void)config::save_settings(before);
}

}  // namespace
}  // namespace shotharbor::updates
