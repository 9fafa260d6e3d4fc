// The library commands against a scripted service on 127.0.0.1: each service
// error kind against each command, the offline queue fallback of the two save
// commands (with the reachability probe's answer given by the test), and the
// item page's address.

#include "commands/library_commands.hpp"

#include "cloud/api.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/config.hpp"
#include "library/offline_queue.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shotharbor {
namespace {

using namespace std::chrono_literals;
using commands::Json;
using commands::Outcome;
using test_support::Behaviour;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;

// Compared in both directions: signed-out calls must give exactly this text, and a failure of the
// service must never be mistaken for it.
constexpr const char* NOT_CONNECTED = "Not connected to ShotHarbor";

// How the service answers, and the ApiError the client makes of it.
struct ServiceFailure {
  const char* label;
  ScriptedAnswer answer;
  api::ApiErrorKind kind;
  // Decides whether a save consults the probe at all. The other kinds are clear answers from the
  // service, which waiting and sending again later would not change.
  bool may_be_offline;  // Request, Api, RateLimited
};

// Every kind of failure the tests cross with the commands. A dropped connection has no HTTP status
// to map, so tests that derive the expected text from status and body must treat it separately.
std::vector<ServiceFailure> failures() {
  using K = api::ApiErrorKind;
  return {
      {"api 500", ScriptedAnswer::json(500, R"({"error":"boom"})"), K::Api, true},
      {"rate limited", ScriptedAnswer::json(429, "{}"), K::RateLimited, true},
      {"dropped connection", ScriptedAnswer{.behaviour = Behaviour::DropConnection}, K::Request, true},
      {"unauthorized", ScriptedAnswer::json(401, "{}"), K::Unauthorized, false},
      {"forbidden", ScriptedAnswer::json(403, R"({"error":"Plan limit reached"})"), K::Forbidden, false},
      {"upgrade required", ScriptedAnswer::json(426, "{}"), K::UpgradeRequired, false},
  };
}

// Views and deletion go through the dispatcher with the fixture's app. The save tests call the
// functions directly with an app of their own, because only there can they supply the probe.
// Server and data folder are shared within a test, so whatever a loop leaves in the queue has to
// be cleared by that loop.
class LibraryCommands : public ::testing::Test {
 protected:
  LibraryCommands() {
    commands::register_library_commands(dispatcher);
    connect(true);
  }

  // Sets every field a test may have changed, including a removed key and the reconnection mark,
  // so it also serves as a reset between passes. The lock is held until the function returns.
  void connect(bool connected) {
    auto state = app.shared().app.lock();
    state->api_base = server.base_url();
    state->web_base = "https://web.example.com";
    state->api_key = "sk_test";
    state->connected = connected;
    state->needs_reconnect = false;
  }

  // Returns only once the callback has run, so a test can look at events and requests straight
  // afterwards. No answer in time is a recorded failure and the error "no answer".
  Outcome call(std::string_view name, Json args = Json::object()) {
    std::optional<Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s)) << name << " did not answer";
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  std::vector<std::string> event_log() const {
    std::vector<std::string> out;
    for (const auto& event : app.events()) {
      out.push_back(event.payload.is_null() ? event.name : event.name + " " + event.payload.dump());
    }
    return out;
  }

  TempDir data;
  // Set before the app exists, so that nothing is read from the user's real data folder.
  ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
  HttpTestServer server;
  FakeApp app;
  commands::Dispatcher dispatcher{app};
};

// ---------------------------------------------------------------- save_link, save_text

struct SaveCommand {
  const char* name;
  const char* path;
  // A plain function pointer, which lets one test body run both commands and pass its own probe in
  // place of a real reachability check.
  std::expected<void, std::string> (*save)(AppHandle&, const std::string&, const std::string&,
                                           const commands::library::OnlineProbe&);
  const char* saved_message;
};

const SaveCommand SAVES[] = {
    {"save_link", "/api/v1/items", &commands::library::save_link, "Link saved!"},
    {"save_text", "/api/v1/items", &commands::library::save_text, "Text saved!"},
};

TEST_F(LibraryCommands, SaveUploadsAndReportsIt) {
  for (const auto& save : SAVES) {
    SCOPED_TRACE(save.name);
    // A new app for each command keeps the event count below at exactly two.
    FakeApp fresh;
    fresh.shared().app.lock()->api_base = server.base_url();
    fresh.shared().app.lock()->api_key = "sk_test";
    fresh.shared().app.lock()->connected = true;
    server.route("POST", save.path, ScriptedAnswer::json(201, R"({"id":"item_1"})"));
    bool probed = false;
    // The assignment both records that the probe was asked and returns true as its answer.
    auto saved = save.save(fresh, "https://example.com", "Example", [&] { return probed = true; });
    ASSERT_TRUE(saved) << saved.error();
    // After a successful upload there is nothing to find out, so the probe must not run.
    EXPECT_FALSE(probed);
    ASSERT_EQ(fresh.events().size(), 2u);
    EXPECT_EQ(fresh.events()[0].payload.dump(), (Json{{"message", save.saved_message}}.dump()));
    EXPECT_EQ(fresh.events()[1].name, "refresh-state");
  }
  EXPECT_TRUE(offline_queue::load_queue().empty());
}

// Two commands, six failures and two probe answers make 24 passes. A save is queued only when the
// failure may mean being offline and the probe confirms it. For example, a 500 with the probe
// saying offline succeeds and leaves one entry, while the same 500 with the probe saying online is
// returned as an error.
TEST_F(LibraryCommands, SaveFailuresByKindAndProbe) {
  Settings settings;
  // Private capture is saved up front to show that a queued entry keeps the setting, not only a
  // direct upload.
  settings.capturePrivate = true;
  ASSERT_TRUE(config::save_settings(settings));

  for (const auto& save : SAVES) {
    for (const auto& failure : failures()) {
      for (const bool online : {false, true}) {
        SCOPED_TRACE(std::string(save.name) + " / " + failure.label + (online ? " / online" : " / offline"));
        // The queue is stored outside the app, so a fresh app alone would still see the previous
        // pass's entry.
        ASSERT_TRUE(offline_queue::save_queue({}));
        FakeApp fresh;
        {
          // The inner scope releases the lock before the save runs, which needs the same state.
          auto state = fresh.shared().app.lock();
          state->api_base = server.base_url();
          state->api_key = "sk_test";
          state->connected = true;
        }
        server.route("POST", save.path, failure.answer);
        bool probed = false;
        auto saved = save.save(fresh, "body", "Title", [&] {
          probed = true;
          return online;
        });
        const auto queue = offline_queue::load_queue();
        const bool needs_reconnect = fresh.shared().app.snapshot().needs_reconnect;
        // Holds for both probe answers: a 401, 403 or 426 must not cost a reachability check.
        EXPECT_EQ(probed, failure.may_be_offline);

        if (failure.may_be_offline && !online) {
          ASSERT_TRUE(saved) << saved.error();
          ASSERT_EQ(queue.size(), 1u);
          EXPECT_TRUE(queue[0].is_private) << "capturePrivate travels with the entry";
          // Both variants hold the same two strings, so the type is what tells a link from a text
          // when the queue is sent later.
          if (std::string_view(save.name) == "save_link") {
            EXPECT_EQ(queue[0].item_type, offline_queue::QueuedItemType(offline_queue::QueuedLink{"body", "Title"}));
          } else {
            EXPECT_EQ(queue[0].item_type, offline_queue::QueuedItemType(offline_queue::QueuedText{"body", "Title"}));
          }
          ASSERT_EQ(fresh.events().size(), 2u);
          EXPECT_EQ(fresh.events()[0].payload.dump(), R"({"message":"Saved offline, will sync later"})");
          EXPECT_EQ(fresh.events()[1].name, "refresh-state");
          // The queued case is complete; everything below expects an error and an empty queue.
          continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_TRUE(queue.empty());
        // The user's text of the very error the service's answer makes.
        EXPECT_FALSE(saved.error().empty());
        EXPECT_NE(saved.error(), NOT_CONNECTED);
        // Only a rejected key marks the account for reconnection and refreshes the window. Every
        // other returned error leaves the state alone and sends no event.
        if (failure.kind == api::ApiErrorKind::Unauthorized) {
          EXPECT_EQ(saved.error(), api::user_message(api::ApiError::unauthorized()));
          EXPECT_TRUE(needs_reconnect);
          ASSERT_EQ(fresh.events().size(), 1u);
          EXPECT_EQ(fresh.events()[0].name, "refresh-state");
        } else {
          EXPECT_FALSE(needs_reconnect);
          EXPECT_TRUE(fresh.events().empty());
        }
        // The service's own explanation, taken from the error field of the body, has to reach the
        // user's text.
        if (failure.kind == api::ApiErrorKind::Forbidden) {
          EXPECT_EQ(saved.error(), api::user_message(api::ApiError::forbidden("Plan limit reached")));
        }
        if (failure.kind == api::ApiErrorKind::UpgradeRequired) {
          EXPECT_EQ(saved.error(), api::user_message(api::ApiError::upgrade_required()));
        }
      }
    }
  }
}

// ---------------------------------------------------------------- the service views

TEST_F(LibraryCommands, ViewsAndDeleteFailWithTheLogRenderingAndNothingElse) {
  // The path is what the server is scripted for, and args must lead the command to it: item_1
  // appears in both for delete_item.
  struct ViewCommand {
    const char* name;
    const char* method;
    const char* path;
    Json args;
  } views[] = {
      {"get_recent_items", "GET", "/api/v1/context", {{"limit", 5}}},
      {"get_library_stats", "GET", "/api/v1/stats", Json::object()},
      {"delete_item", "DELETE", "/api/v1/items/item_1", {{"itemId", "item_1"}}},
  };
  for (const auto& view : views) {
    for (const auto& failure : failures()) {
      SCOPED_TRACE(std::string(view.name) + " / " + failure.label);
      // Clears the reconnection mark, so the check at the end of a pass concerns that pass alone.
      connect(true);
      server.route(view.method, view.path, failure.answer);
      auto outcome = call(view.name, view.args);
      ASSERT_FALSE(outcome);
      std::string expected;
      // With a status, the expected text is computed from the scripted status and body by the
      // client's own mapping, so new rows in failures() need no text here. Without one, only the
      // stable beginning is compared.
      switch (failure.kind) {
        case api::ApiErrorKind::Request:
          // The log rendering of the client's own description.
          EXPECT_TRUE(outcome.error().starts_with("HTTP request failed: error sending request")) << outcome.error();
          break;
        default:
          EXPECT_EQ(outcome.error(), api::map_http_status(failure.answer.status, failure.answer.body).to_string());
      }
      // Differs from the save commands: even a 401 leaves the account unmarked here.
      EXPECT_FALSE(app.shared().app.snapshot().needs_reconnect) << "no reconnection mark";
    }
  }
  // Checked once after all passes, since they share the fixture's app and a single stray event
  // would still be there.
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(offline_queue::load_queue().empty());
}

TEST_F(LibraryCommands, ViewsAnswerTheServiceData) {
  server.route("GET", "/api/v1/context", ScriptedAnswer::json(200, R"({"items":[]})"));
  server.route("GET", "/api/v1/stats", ScriptedAnswer::json(200, R"({"total_items":3})"));
  // An item that is already gone counts as deleted, so 404 and 204 give the same answer.
  server.route("DELETE", "/api/v1/items/gone", ScriptedAnswer::json(404, "{}"));
  // The slash and question mark of the id a/b?.. are encoded, which keeps it one path segment
  // without a query. Its dots stay, as they are only part of the segment.
  server.route("DELETE", "/api/v1/items/a%2Fb%3F..", ScriptedAnswer::json(204, ""));

  auto recent = call("get_recent_items", {{"limit", 7}});
  ASSERT_TRUE(recent) << recent.error();
  // The list is taken out of its items wrapper.
  EXPECT_EQ(*recent, Json::array());
  EXPECT_EQ(server.requests().back().target, "/api/v1/context?limit=7");

  auto stats = call("get_library_stats");
  ASSERT_TRUE(stats) << stats.error();
  // The service's total_items reaches the page as totalItems.
  EXPECT_EQ((*stats)["totalItems"], 3);

  for (const char* id : {"gone", "a/b?.."}) {
    auto deleted = call("delete_item", {{"itemId", id}});
    ASSERT_TRUE(deleted) << id << ": " << deleted.error();
    EXPECT_TRUE(deleted->is_null());
  }
  EXPECT_EQ(server.requests().back().target, "/api/v1/items/a%2Fb%3F..");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk_test");
  EXPECT_TRUE(app.events().empty());
}

TEST_F(LibraryCommands, SignedOutEveryServiceCommandFailsAtOnce) {
  for (const bool key_missing : {false, true}) {
    // Signed out with a key left over, or marked connected without a key.
    connect(key_missing);
    // connect(true) has just stored a key, so it is removed afterwards to leave only the connected
    // flag.
    if (key_missing) app.shared().app.lock()->api_key.reset();
    const std::pair<const char*, Json> calls[] = {
        {"save_link", {{"url", "https://example.com"}, {"title", "Example"}}},
        {"save_text", {{"content", "words"}, {"title", "Note"}}},
        {"get_recent_items", {{"limit", 10}}},
        {"get_library_stats", Json::object()},
        {"delete_item", {{"itemId", "item_1"}}},
    };
    for (const auto& [name, args] : calls) {
      auto outcome = call(name, args);
      ASSERT_FALSE(outcome) << name;
      EXPECT_EQ(outcome.error(), NOT_CONNECTED) << name;
    }
  }
  // Counts connections and not just requests, so even opening one would fail the test.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(app.events().empty());
  // Being signed out is not being offline: a save made without an account is refused, not kept for
  // later.
  EXPECT_TRUE(offline_queue::load_queue().empty());
}

// The fixture is connected, so the absence of traffic is owed to the argument check alone. Besides
// absent arguments it covers unsuitable values: a negative limit and a number where an id string
// belongs.
TEST_F(LibraryCommands, MissingArgumentsAreRefusedBeforeTheCommandRuns) {
  const std::pair<const char*, Json> calls[] = {
      {"save_link", {{"url", "https://example.com"}}},
      {"save_text", {{"title", "Note"}}},
      {"get_recent_items", {{"limit", -1}}},
      {"delete_item", Json::object()},
      {"open_item", {{"itemId", 5}}},
  };
  for (const auto& [name, args] : calls) {
    auto outcome = call(name, args);
    ASSERT_FALSE(outcome) << name;
    // The message names the command, so the reader can tell which call was malformed.
    EXPECT_TRUE(outcome.error().starts_with(std::string("Command ") + name)) << outcome.error();
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

// ---------------------------------------------------------------- open_item

TEST(LibraryItemPage, TheIdIsOnePathSegment) {
  // Reserved characters and spaces are percent-encoded byte by byte, so é becomes its two UTF-8
  // bytes %C3%A9. Dots are encoded only when they are the whole id: ".." gives %2E%2E, while
  // "../../settings" keeps its dots because its encoded slashes already make it one longer
  // segment. An empty id leaves the address ending in a slash.
  struct Case {
    const char* id;
    const char* url;
  } cases[] = {
      {"item_1", "https://web.example.com/dashboard/library/item/item_1"},
      {"a-b.c~d", "https://web.example.com/dashboard/library/item/a-b.c~d"},
      {"../../settings", "https://web.example.com/dashboard/library/item/..%2F..%2Fsettings"},
      {"..", "https://web.example.com/dashboard/library/item/%2E%2E"},
      {".", "https://web.example.com/dashboard/library/item/%2E"},
      {"a/b?c#d e", "https://web.example.com/dashboard/library/item/a%2Fb%3Fc%23d%20e"},
      {"é", "https://web.example.com/dashboard/library/item/%C3%A9"},
      {"", "https://web.example.com/dashboard/library/item/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::library::item_page_url("https://web.example.com", c.id), c.url) << c.id;
  }
}

}  // namespace
}  // namespace shotharbor
