// Ask and transcription through the dispatcher, against a scripted service on
// 127.0.0.1: what is sent, how answers become the page's result, and the
// texts the commands fail with.

#include "cloud/ask.hpp"

#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace shotharbor {
namespace {

using namespace std::chrono_literals;
using commands::Outcome;
using test_support::Behaviour;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ScriptedAnswer;

constexpr const char* KEY = "sk_live_ask_1";
constexpr const char* ASK = "/api/v1/ask";
constexpr const char* TRANSCRIBE = "/api/v1/transcribe";
// Ask and transcription are both held to this exact text, which names neither the field nor the
// reason. A missing key, a wrong kind and plain non-JSON therefore look alike to the page.
constexpr const char* DECODE_FAILURE = "HTTP request failed: error decoding response body";

// GoogleTest builds a new fixture for each test, so routes, recorded requests and account state do
// not carry over from one test to the next. Inside a test they do accumulate, which is why the
// loops below compare request counts with a value taken just before the call.
class AskTest : public ::testing::Test {
 protected:
  // The body runs after the three members are built, so the server already has its address. Every
  // test starts with a connected account pointing at that server; a test that wants another state
  // changes it under the same lock.
  AskTest() {
    commands::register_ask_commands(dispatcher);
    auto state = app.shared().app.lock();
    state->api_base = server.base_url();
    state->api_key = KEY;
    state->connected = true;
  }

  // Calls a command as the page does and waits (bounded) for its answer.
  Outcome call(std::string_view name, commands::Json args) {
    // Stays empty until the callback runs, which is how pump_until can tell an answer, even a
    // failed one, from no answer yet.
    std::optional<Outcome> outcome;
    // True does not mean that the arguments were accepted: the tests with missing or mistyped
    // arguments pass through here too, and their refusal arrives as a failed Outcome.
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s)) << name << " did not answer";
    // After a timeout the caller gets an ordinary failed Outcome, so its own ASSERT stops the test
    // with a text instead of reading an empty optional.
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  HttpTestServer server;
  FakeApp app;
  // Has to stay below app: members are built in declaration order and destroyed in reverse, and
  // the dispatcher is constructed from app.
  commands::Dispatcher dispatcher{app};
};

// ---------------------------------------------------------------- ask_library

TEST_F(AskTest, SendsTheQuestionAsGivenWithTheKey) {
  server.route("POST", ASK, ScriptedAnswer::json(200, R"({"answer":"ok"})"));
  // A pending upgrade is not consulted.
  app.shared().app.lock()->force_upgrade = true;

  // One question has outer spaces, quotes and a line break, the other is empty. Neither may be
  // trimmed or refused, so an empty question still costs a request.
  for (const std::string question : {"  what did I save about \"rust\"?\n", ""}) {
    SCOPED_TRACE(question);
    const std::size_t before = server.requests().size();
    auto outcome = call("ask_library", {{"question", question}});
    ASSERT_TRUE(outcome) << outcome.error();
    // Exactly one request per call, so a silent retry or an extra lookup would fail here.
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, ASK);
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(request.header("content-type"), "application/json");
    // Compares the raw bytes, so the body must be compact JSON with this one key. For the first
    // question the quotes travel as \" and the line break as \n, with the two leading spaces kept.
    EXPECT_EQ(request.body, nlohmann::ordered_json({{"question", question}}).dump());
  }

  // Without a question the dispatcher refuses the call before it runs.
  const std::size_t before = server.requests().size();
  // The argument is present under a wrong name. Only the mention of the missing one is pinned, not
  // the rest of the dispatcher's wording.
  auto refused = call("ask_library", {{"query", "q"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("question"), std::string::npos) << refused.error();
  EXPECT_EQ(server.requests().size(), before);
}

// Pins the reshaping from the service's cited_items to the page's sources. Missing or null titles
// and types get a placeholder, while an empty title is a real value and stays empty.
TEST_F(AskTest, CitedItemsBecomeSourcesInOrder) {
  struct Case {
    const char* name;
    const char* body;
    const char* result;
  };
  // In the last case the service puts the items before the answer and gives created_at as
  // 2024-01-01. The result still starts with the answer, keeps b ahead of a, drops score and
  // model, and leaves capturedAt empty, because that date is not carried over.
  const Case cases[] = {
      {"no cited_items", R"({"answer":"Nothing yet."})", R"({"answer":"Nothing yet.","sources":[]})"},
      {"empty list", R"({"answer":"A","cited_items":[]})", R"({"answer":"A","sources":[]})"},
      {"only an id", R"({"answer":"A","cited_items":[{"id":"i1"}]})",
       R"({"answer":"A","sources":[{"id":"i1","title":"Untitled","type":"unknown","capturedAt":""}]})"},
      {"null title and type", R"({"answer":"A","cited_items":[{"id":"i1","title":null,"type":null}]})",
       R"({"answer":"A","sources":[{"id":"i1","title":"Untitled","type":"unknown","capturedAt":""}]})"},
      {"full items, service order, unknown keys ignored",
       R"({"cited_items":[{"type":"link","id":"b","title":"Second","created_at":"2024-01-01","score":0.3},
                          {"id":"a","title":"","type":"screenshot"}],"answer":" spaced \n","model":"x"})",
       R"({"answer":" spaced \n","sources":[{"id":"b","title":"Second","type":"link","capturedAt":""},)"
       R"({"id":"a","title":"","type":"screenshot","capturedAt":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing the same method and path again replaces the earlier answer, which lets one server
    // serve the whole table.
    server.route("POST", ASK, ScriptedAnswer::json(200, c.body));
    auto outcome = call("ask_library", {{"question", "q"}});
    ASSERT_TRUE(outcome) << outcome.error();
    // Comparing the dumped text rather than parsed values also fixes the key order: answer before
    // sources, and id, title, type, capturedAt inside an entry.
    EXPECT_EQ(outcome->dump(), c.result);
  }
}

TEST_F(AskTest, AnswersThatDoNotDecodeAreRequestFailures) {
  const char* bodies[] = {
      R"({"cited_items":[]})",                            // no answer, though 200
      R"({"answer":null})",                               // answer not a text
      R"({"answer":"A","cited_items":null})",             // null is no list
      R"({"answer":"A","cited_items":[{"title":"t"}]})",  // a cited item without id
      R"({"answer":"A","cited_items":[{"id":1}]})",       // id of the wrong kind
      R"({"answer":"A","cited_items":[{"id":"a","type":3}]})",
      R"({"answer":"A","cited_items":[{"id":"a"},"b"]})",  // one bad entry spoils all
      R"({"answer":"A","answer":"B"})",                    // a key twice
      R"({"answer":"A","cited_items":[{"id":"a","id":"b"}]})",
      R"(["answer"])",
      "not json",
      "",
  };
  // Each body is sent with status 200, so the failure can come only from decoding. There is no
  // partial result: an answer that is readable by itself is lost when its list is bad.
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    server.route("POST", ASK, ScriptedAnswer::json(200, body));
    auto outcome = call("ask_library", {{"question", "q"}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), DECODE_FAILURE);
  }
}

// The log rendering, not the user text; nothing else follows, not even for a 401.
TEST_F(AskTest, ServiceErrorsFailWithTheirLogRenderingAndNothingElse) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string error;
  };
  // The service's own message is used where the expected text has room for it, as in "Forbidden:
  // Plan limit". Without one the status line stands in, as in "HTTP 302 Found", which also shows
  // that the redirect was reported and not followed. The dropped case needs the server's URL,
  // known only at run time.
  const std::vector<Case> cases = {
      {"401", ScriptedAnswer::json(401, R"({"error":"revoked"})"), "Unauthorized \u2014 reconnect your account"},
      {"403", ScriptedAnswer::json(403, R"({"error":"Plan limit"})"), "Forbidden: Plan limit"},
      {"426", ScriptedAnswer::json(426, "{}"), "Upgrade required \u2014 download the latest ShotHarbor"},
      // Only the capabilities request reads the service's wait.
      {"429", ScriptedAnswer{.status = 429, .headers = {{"Retry-After", "5"}}},
       "Rate limited \u2014 try again in 30 seconds"},
      {"500 with a message", ScriptedAnswer::json(500, R"({"error":"model overloaded"})"),
       "API error: model overloaded"},
      {"redirect", ScriptedAnswer{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}},
       "API error: HTTP 302 Found"},
      {"dropped", ScriptedAnswer{.behaviour = Behaviour::DropConnection},
       fmt::format("HTTP request failed: error sending request for url ({})", server.url(ASK))},
  };
  // Both starting values are needed: from false, a 401 must not set the mark, and from true, no
  // failure may clear it.
  for (const bool marked : {false, true}) {
    app.shared().app.lock()->needs_reconnect = marked;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} (needs_reconnect {})", c.name, marked));
      server.route("POST", ASK, c.answer);
      auto outcome = call("ask_library", {{"question", "q"}});
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(app.shared().app.snapshot().needs_reconnect, marked);
    }
  }
  // Checked once after the 14 calls (7 cases, twice), since a single event from any of them would
  // remain in the list.
  EXPECT_TRUE(app.events().empty());
}

TEST_F(AskTest, WithoutAnAccountNothingIsSent) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<std::string> key;
  };
  // A key and the connected flag are required together; each one alone is tried, then neither.
  const Case cases[] = {
      {"connected without a key", true, std::nullopt},
      {"a key but not connected", false, KEY},
      {"neither", false, std::nullopt},
  };
  const std::vector<std::pair<const char*, commands::Json>> calls = {
      {"ask_library", {{"question", "q"}}},
      {"transcribe_audio", {{"audioBase64", "AAAA"}, {"mimeType", "audio/ogg"}}},
  };
  for (const Case& c : cases) {
    {
      // The inner block gives the lock back before call() runs, because the command has to read
      // the same state.
      auto state = app.shared().app.lock();
      state->connected = c.connected;
      state->api_key = c.key;
    }
    for (const auto& [name, args] : calls) {
      SCOPED_TRACE(fmt::format("{}: {}", name, c.name));
      auto outcome = call(name, args);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "Not connected to ShotHarbor");
    }
  }
  // Counts connections, not requests, so even opening a socket without sending anything would
  // fail.
  EXPECT_EQ(server.connection_count(), 0u);
}

// ---------------------------------------------------------------- transcribe_audio

TEST_F(AskTest, TranscriptionSendsTheAudioAsGivenWithATrimmedType) {
  server.route("POST", TRANSCRIBE, ScriptedAnswer::json(200, R"({"text":"  what is in my notes? \n","lang":"en"})"));
  // Has outer spaces and is not valid base64. It must reach the service byte for byte, which shows
  // that the command neither trims nor decodes it.
  const std::string audio = " not really base64== ";
  struct Case {
    const char* name;
    std::optional<commands::Json> mime;  // nothing: the key is left out
    const char* sent;
  };
  // Only the outer white space goes: the first type loses its spaces and tab but keeps the codecs
  // part. Whatever leaves nothing to send, be it blank, empty, null or absent, becomes audio/webm.
  const Case cases[] = {
      {"spaces around", "  audio/ogg;codecs=opus \t", "audio/ogg;codecs=opus"},
      {"as it is", "audio/mp4", "audio/mp4"},
      {"only white space", " \t\n ", "audio/webm"},
      {"empty", "", "audio/webm"},
      {"null", nullptr, "audio/webm"},
      {"absent", std::nullopt, "audio/webm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::Json args = {{"audioBase64", audio}};
    if (c.mime) args["mimeType"] = *c.mime;
    const std::size_t before = server.requests().size();
    auto outcome = call("transcribe_audio", args);
    ASSERT_TRUE(outcome) << outcome.error();
    // The result is the bare text and not an object; the lang key in the service's answer is
    // ignored.
    EXPECT_EQ(*outcome, "  what is in my notes? \n") << "the text comes back unchanged";
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto request = server.requests().back();
    EXPECT_EQ(request.target, TRANSCRIBE);
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The page's camelCase names become snake_case on the wire. ordered_json keeps the insertion
    // order, so audio_base64 has to come first for the bytes to match.
    EXPECT_EQ(request.body, nlohmann::ordered_json({{"audio_base64", audio}, {"mime_type", c.sent}}).dump());
  }
}

TEST_F(AskTest, TranscriptionFailures) {
  struct Case {
    const char* name;
    commands::Json args;
    ScriptedAnswer answer;
    std::string error;  // empty: the dispatcher's argument error, nothing sent
  };
  const commands::Json audio = {{"audioBase64", "AAAA"}};
  // In the last three cases the service stands ready with a good answer, so a call that slipped
  // past the argument check would succeed and be caught by the ASSERT_FALSE below.
  const std::vector<Case> cases = {
      {"no text, though 200", audio, ScriptedAnswer::json(200, R"({"transcript":"x"})"), DECODE_FAILURE},
      {"text null", audio, ScriptedAnswer::json(200, R"({"text":null})"), DECODE_FAILURE},
      {"text twice", audio, ScriptedAnswer::json(200, R"({"text":"a","text":"b"})"), DECODE_FAILURE},
      {"401", audio, ScriptedAnswer::json(401, "{}"), "Unauthorized \u2014 reconnect your account"},
      {"413 with a message", audio, ScriptedAnswer::json(413, R"({"error":"audio too long"})"),
       "API error: audio too long"},
      {"no audio", {{"mimeType", "audio/ogg"}}, ScriptedAnswer::json(200, R"({"text":"x"})"), ""},
      {"audio not a text", {{"audioBase64", 12}}, ScriptedAnswer::json(200, R"({"text":"x"})"), ""},
      {"type not a text",
       {{"audioBase64", "AAAA"}, {"mimeType", true}},
       ScriptedAnswer::json(200, R"({"text":"x"})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", TRANSCRIBE, c.answer);
    const std::size_t before = server.requests().size();
    auto outcome = call("transcribe_audio", c.args);
    ASSERT_FALSE(outcome);
    if (c.error.empty()) {
      // Only the command's name is required in the refusal, which leaves the dispatcher free to
      // word the rest.
      EXPECT_NE(outcome.error().find("transcribe_audio"), std::string::npos) << outcome.error();
      EXPECT_EQ(server.requests().size(), before);
    } else {
      EXPECT_EQ(outcome.error(), c.error);
    }
  }
  // The table contains a 401, so this shows that a rejected key during transcription does not mark
  // the account for reconnection either.
  EXPECT_FALSE(app.shared().app.snapshot().needs_reconnect);
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace shotharbor
