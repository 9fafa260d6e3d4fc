/*
 * Drives the command dispatcher with small handlers that echo, fail, throw, answer late or never
 * answer. The fixture registers them under command names as main-thread, task or async work; a
 * test then dispatches a name with JSON arguments and collects the Outcome passed to its reply
 * callback. Main-thread commands answer before dispatch returns, while task and async answers are
 * queued for the main thread, so those tests must pump the FakeApp until the answer is there. The
 * handlers share the global work_runs counter, which shows whether a call got past argument
 * decoding, and pending_answer, which holds a late answer until a test gives it.
 */
#include "core/dispatch/dispatcher.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace shotharbor::commands {
namespace {

using test_support::FakeApp;

// Atomic because task commands raise it away from the main thread while tests read it there.
std::atomic<int> work_runs{0};

// Registered both as main-thread and as task work, so the same decoding can be checked on either
// path.
std::expected<std::uint32_t, std::string> echo_limit(AppHandle&, std::uint32_t limit) {
  ++work_runs;
  return limit;
}

// The parameter types decide how each JSON argument is decoded. The result repeats the decoded
// values, so a test can see what the handler really received.
std::expected<nlohmann::json, std::string> echo_all(AppHandle&, std::string url, std::string title,
                                                    std::optional<std::string> note, bool flag,
                                                    std::vector<std::string> paths) {
  ++work_runs;
  return nlohmann::json{{"url", url},
                        {"title", title},
                        {"note", note ? nlohmann::json(*note) : nullptr},
                        {"flag", flag},
                        {"paths", paths}};
}

std::expected<void, std::string> fails(AppHandle&) {
  return std::unexpected(std::string("Not connected to ShotHarbor"));
}

// Throws instead of returning an error; the dispatcher must turn that into an answer of its own.
std::expected<void, std::string> throws(AppHandle&) { throw std::runtime_error("boom"); }

// Answers later, from another thread, once the test lets it.
std::function<void(std::expected<std::uint32_t, std::string>)> pending_answer;
// Returns without answering and parks the callback in a global. The unnamed limit is still
// decoded, so a bad one is refused before this runs.
void answer_later(AppHandle&, std::function<void(std::expected<std::uint32_t, std::string>)> answer, std::uint32_t) {
  ++work_runs;
  pending_answer = std::move(answer);
}

using Answer = std::function<void(std::expected<std::uint32_t, std::string>)>;

// Async work that ends badly, each its own way.
void answers_twice(AppHandle&, Answer answer) {
  // Both answers come before the handler returns, so the second arrives while the first may still
  // wait in the main thread's queue.
  answer(1u);
  answer(2u);
}
void answers_then_throws(AppHandle&, Answer answer) {
  answer(1u);
  throw std::runtime_error("boom after the answer");
}
void throws_before_answering(AppHandle&, Answer) { throw std::runtime_error("boom"); }
void drops_its_answer(AppHandle&, Answer answer) {
  // Handed to another thread that lets go of it unused, as a handler that
  // threw on a strand would.
  std::thread([answer = std::move(answer)] {}).join();
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The names in braces match the handler's parameters by position, after AppHandle and, for async
  // work, the answer callback. A changed order there would decode a value for the wrong parameter.
  DispatcherTest() {
    dispatcher.add(command("get_recent_items", Runs::Main, echo_limit, {"limit"}));
    dispatcher.add(command("save_all", Runs::Main, echo_all, {"url", "title", "note", "flag", "paths"}));
    dispatcher.add(command("disconnect", Runs::Main, fails));
    dispatcher.add(command("ask_library", Runs::Task, echo_limit, {"limit"}));
    dispatcher.add(command("explode", Runs::Main, throws));
    dispatcher.add(async_command("start_recording", answer_later, {"limit"}));
    dispatcher.add(command("task_explode", Runs::Task, throws));
    dispatcher.add(async_command("answers_twice", answers_twice));
    dispatcher.add(async_command("answers_then_throws", answers_then_throws));
    dispatcher.add(async_command("throws_before_answering", throws_before_answering));
    dispatcher.add(async_command("drops_its_answer", drops_its_answer));
    // The counter is global and outlives each fixture, so it starts again from zero for every
    // test.
    work_runs = 0;
  }

  // Calls a main-thread command; answers its outcome, which must be there
  // when dispatch returns.
  Outcome call(std::string_view name, nlohmann::json args) {
    std::optional<Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(outcome.has_value()) << "main-thread command did not answer before returning";
    // Turns a missing answer into an error Outcome, so the caller can look at the result after the
    // failed EXPECT.
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  FakeApp app;
  Dispatcher dispatcher{app};
};

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShellWithoutTouchingTheReply) {
  // Names match exactly: other capitals, a trailing space and an empty name are all unknown.
  // dispatch returns false and leaves the callback uncalled, so the caller can still answer in its
  // own way.
  for (std::string_view name : {"Get_Recent_Items", "get_recent_items ", "nope", ""}) {
    bool replied = false;
    EXPECT_FALSE(dispatcher.dispatch(name, nlohmann::json::object(), [&](Outcome) { replied = true; })) << name;
    EXPECT_FALSE(replied) << name;
  }
  EXPECT_EQ(unknown_command("nope"), "Unknown command 'nope'");
}

TEST_F(DispatcherTest, UnsignedThirtyTwoBitArguments) {
  struct Case {
    const char* json;
    bool ok;
  };
  // 4294967295 is the largest value of 32 unsigned bits, and one more is refused instead of
  // wrapping to 0. Text, fractions, null and booleans are not converted.
  const Case cases[] = {
      {"50", true},          {"0", true},       {"4294967295", true}, {"-1", false},   {"1.5", false},
      {"4294967296", false}, {"\"50\"", false}, {"null", false},      {"true", false},
  };
  for (const auto& c : cases) {
    auto outcome = call("get_recent_items", {{"limit", nlohmann::json::parse(c.json)}});
    EXPECT_EQ(outcome.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*outcome, nlohmann::json::parse(c.json));
    } else {
      // The message must name both the command and the argument, so a failing call can be traced.
      EXPECT_NE(outcome.error().find("get_recent_items"), std::string::npos) << outcome.error();
      EXPECT_NE(outcome.error().find("'limit'"), std::string::npos) << outcome.error();
    }
  }
  // Three of the nine values are valid, so the handler ran three times; the other six calls ended
  // in decoding.
  EXPECT_EQ(work_runs, 3);
}

TEST_F(DispatcherTest, DecodesEveryKindOfArgumentAndIgnoresUnknownKeys) {
  nlohmann::json args{
      {"url", "https://a.example"}, {"title", "A"}, {"flag", true}, {"paths", {"/a", "/b"}}, {"extra", 1}};
  auto absent = call("save_all", args);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  // An optional argument that is absent and one that is null both reach the handler as an empty
  // optional.
  EXPECT_EQ((*absent)["note"], nullptr);
  EXPECT_EQ((*absent)["paths"], nlohmann::json({"/a", "/b"}));

  args["note"] = nullptr;
  EXPECT_EQ(call("save_all", args)->at("note"), nullptr);
  args["note"] = "hi";
  EXPECT_EQ(call("save_all", args)->at("note"), "hi");
}

TEST_F(DispatcherTest, FirstBadArgumentEndsTheCallBeforeTheWork) {
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  // Leaves out note, which is optional, so each case below is wrong for its own reason alone.
  const nlohmann::json good{{"url", "u"}, {"title", "t"}, {"flag", false}, {"paths", nlohmann::json::array()}};
  auto without = [&](const char* key) {
    auto copy = good;
    copy.erase(key);
    return copy;
  };
  auto with = [&](const char* key, nlohmann::json value) {
    auto copy = good;
    copy[key] = std::move(value);
    return copy;
  };
  // Arguments are checked in the order of registration, so url is reported before title. Arguments
  // given as a JSON array hold no named values, which makes the first one, url, missing.
  const Case cases[] = {
      {without("title"), "Command save_all is missing its argument 'title'"},
      // Both url and title are wrong: only the first is reported.
      {[&] {
         auto both = with("url", 5);
         both.erase("title");
         return both;
       }(),
       "Command save_all got an invalid argument 'url': expected a string, got 5"},
      {with("note", 7), "Command save_all got an invalid argument 'note'"},
      {with("flag", "yes"), "Command save_all got an invalid argument 'flag'"},
      {with("paths", "/one/path"), "Command save_all got an invalid argument 'paths'"},
      {with("paths", {"/a", 3}), "Command save_all got an invalid argument 'paths'"},
      {nlohmann::json::array(), "Command save_all is missing its argument 'url'"},
  };
  for (const auto& c : cases) {
    auto outcome = call("save_all", c.args);
    ASSERT_FALSE(outcome.has_value()) << c.args;
    // Just the start is compared: for several cases the table leaves out the detail that follows.
    EXPECT_TRUE(outcome.error().starts_with(c.expected)) << outcome.error();
  }
  EXPECT_EQ(work_runs, 0);
}

TEST_F(DispatcherTest, CommandFailureTextReachesThePageUnchanged) {
  auto outcome = call("disconnect", nlohmann::json::object());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Not connected to ShotHarbor");
}

TEST_F(DispatcherTest, TaskCommandsRunOffTheMainThreadAndReplyThroughIt) {
  std::optional<Outcome> outcome;
  std::thread::id replied_on;
  ASSERT_TRUE(dispatcher.dispatch("ask_library", {{"limit", 7}}, [&](Outcome o) {
    replied_on = std::this_thread::get_id();
    outcome = std::move(o);
  }));
  EXPECT_FALSE(outcome.has_value()) << "a task command must not answer inside dispatch";
  ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }));
  // The reply ran on the thread that pumps, though the work ran elsewhere. The callback can
  // therefore write outcome without a lock.
  EXPECT_EQ(replied_on, std::this_thread::get_id());
  EXPECT_EQ(**outcome, 7);

  std::optional<Outcome> bad;
  // A task command's decoding failure also arrives by pumping, so callers can treat it like any
  // other late answer.
  ASSERT_TRUE(dispatcher.dispatch("ask_library", {{"limit", -1}}, [&](Outcome o) { bad = std::move(o); }));
  ASSERT_TRUE(app.pump_until([&] { return bad.has_value(); }));
  EXPECT_FALSE(bad->has_value());
  // Only the first call reached the handler; the one with -1 did not.
  EXPECT_EQ(work_runs, 1);
}

// Begun on the main thread without waiting there; answered later from any
// thread, through the main thread, once.
TEST_F(DispatcherTest, AsyncCommandsAnswerLaterThroughTheMainThread) {
  std::optional<Outcome> outcome;
  std::thread::id replied_on;
  ASSERT_TRUE(dispatcher.dispatch("start_recording", {{"limit", 3}}, [&](Outcome o) {
    replied_on = std::this_thread::get_id();
    outcome = std::move(o);
  }));
  EXPECT_FALSE(outcome.has_value());
  // The callback is already parked when dispatch returns, so async work begins inside dispatch.
  ASSERT_TRUE(pending_answer);
  // The thread is joined before pumping starts, so the answer has to wait in the main thread's
  // queue and cannot depend on its sender still running.
  std::thread([answer = std::move(pending_answer)] { answer(3u); }).join();
  ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }));
  EXPECT_EQ(replied_on, std::this_thread::get_id());
  EXPECT_EQ(**outcome, 3);

  std::optional<Outcome> bad;
  ASSERT_TRUE(dispatcher.dispatch("start_recording", {{"limit", -1}}, [&](Outcome o) { bad = std::move(o); }));
  ASSERT_TRUE(app.pump_until([&] { return bad.has_value(); }));
  EXPECT_FALSE(bad->has_value());
  // The refused call never reached answer_later, so the count stays at the one from the first
  // call.
  EXPECT_EQ(work_runs, 1);
}

// Every call is answered exactly once, however its work ends: a second
// answer is dropped, and a throw or an answer let go of unused still answers.
TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnceHoweverItsWorkEnds) {
  struct Case {
    const char* name;
    Outcome expected;
  };
  // Where an answer was given, the first one wins, even if a second answer or an exception
  // follows. The exception's own text, boom, is not passed on. Letting go of the callback unused
  // has its own message, different from that for a throw.
  const Case cases[] = {
      {"explode", std::unexpected(std::string("Command explode failed unexpectedly; see the log"))},
      {"task_explode", std::unexpected(std::string("Command task_explode failed unexpectedly; see the log"))},
      {"answers_twice", Json(1)},
      {"answers_then_throws", Json(1)},
      {"throws_before_answering",
       std::unexpected(std::string("Command throws_before_answering failed unexpectedly; see the log"))},
      {"drops_its_answer", std::unexpected(std::string("Command drops_its_answer ended without an answer"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards answers, so a reply on an unexpected thread would be recorded and counted without a
    // data race.
    std::mutex mutex;
    std::vector<Outcome> answers;
    ASSERT_TRUE(dispatcher.dispatch(c.name, nlohmann::json::object(), [&](Outcome o) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(o));
    }));
    auto answered = [&] {
      std::lock_guard lock(mutex);
      return !answers.empty();
    };
    ASSERT_TRUE(app.pump_until(answered));
    // Whatever else the work handed to the main thread was queued before
    // this, so it has run once this has.
    bool drained = false;
    // Waiting for the first answer is not enough, as a wrong second one could still be queued
    // behind it.
    app.run_on_main([&] { drained = true; });
    ASSERT_TRUE(app.pump_until([&] { return drained; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 1u);
    // Compares the whole Outcome, so value or error and the exact text must match.
    EXPECT_EQ(answers[0], c.expected);
  }
}

}  // namespace
}  // namespace shotharbor::commands
