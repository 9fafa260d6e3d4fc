// The offline queue's uploads: the worker's pass and the manual sync against
// a scripted service on 127.0.0.1, with real queue files.

#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/run_flags.hpp"
#include "library/sync_worker.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace shotharbor::offline_queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Behaviour;
using test_support::FakeApp;
using test_support::HttpTestServer;
using test_support::ReceivedRequest;
using test_support::ScopedEnv;
using test_support::ScriptedAnswer;
using test_support::TempDir;

constexpr const char* ITEMS = "/api/v1/items";
constexpr const char* CAPTURE = "/api/v1/capture-file";
// Stand for the connectivity check that a worker pass is given, so no test depends on the
// machine's real network.
const auto ONLINE = [] { return true; };
const auto OFFLINE = [] { return false; };

// Gathers six bits per character and emits a byte once eight are there; bits starts at -8 to count
// up to that point. For "UE5H" the values 20 and 4 bring bits to 4, and (20 * 64 + 4) >> 4 = 80
// gives 'P'; the next two characters give 'N' and 'G'. Padding is not in the alphabet, so it ends
// the loop.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int value = 0, bits = -8;
  for (char c : text) {
    const auto index = alphabet.find(c);
    if (index == std::string::npos) break;
    value = (value << 6) + static_cast<int>(index);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

class OfflineSync : public ::testing::Test {
 protected:
  // Every test starts connected, with both upload routes answering success. A test that needs a
  // failure sets its own answer for the route afterwards.
  OfflineSync() {
    connect(server.base_url());
    server.route("POST", ITEMS, ScriptedAnswer::json(201, R"({"id":"new"})"));
    server.route("POST", CAPTURE, ScriptedAnswer::json(200, R"({"id":"new","url":"https://x"})"));
  }

  // Also called in the middle of a test to point the app at another server. All fields change
  // under one lock, which is released on return, before a pass needs the state.
  void connect(const std::string& api_base) {
    auto state = app.shared().app.lock();
    state->connected = true;
    state->api_key = "sk_test";
    state->api_base = api_base;
    state->needs_reconnect = false;
  }

  // The sync-status events as "status:count".
  std::vector<std::string> statuses() const {
    std::vector<std::string> seen;
    for (const auto& event : app.events_named("sync-status")) {
      // The exact size makes an additional field in the payload fail here, since the strings built
      // below show only two.
      EXPECT_EQ(event.payload.size(), 2u);
      seen.push_back(event.payload["status"].get<std::string>() + ":" +
                     std::to_string(event.payload["count"].get<int>()));
    }
    return seen;
  }

  // What was sent for the queue's entries: a successful pass also has the
  // library's figures read again afterwards.
  std::vector<ReceivedRequest> uploads() const {
    std::vector<ReceivedRequest> sent;
    for (auto& request : server.requests()) {
      if (request.method == "POST") sent.push_back(std::move(request));
    }
    return sent;
  }

  // Reads the stored queue again, in its order. An empty result therefore means that no entry is
  // left, while a 0 means an entry that stayed without being counted.
  std::vector<std::uint32_t> retry_counts() const {
    std::vector<std::uint32_t> counts;
    for (const auto& item : load_queue()) counts.push_back(item.retry_count);
    return counts;
  }

  // The order of these members matters: the data folder's path comes from root, and the variable
  // has to be set before a test queues its first entry. Destruction runs the other way, so the app
  // goes before the server it talks to.
  TempDir root;
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  HttpTestServer server;
  FakeApp app;
};

TEST_F(OfflineSync, APassUploadsEveryCaseAndEmptiesTheQueue) {
  auto shot = queue_screenshot("desk-shot.png", "PNGDATA", true);
  auto video = queue_video("screen-rec.mov", "MOVDATA", false);
  auto file = queue_file("my_notes.pdf", "application/pdf", std::string_view("PDFDATA"), false);
  auto link = queue_link("https://example.com", "Example", true);
  auto text = queue_text("remember", "Saved from clipboard", false);
  // Looping over pointers avoids copying the results and stops the test at the first entry that
  // was not queued, before its id is used below.
  for (const auto* id : {&shot, &video, &file, &link, &text}) ASSERT_TRUE(*id) << id->error();
  const fs::path folder = *get_queue_dir();

  run_worker_pass(app, ONLINE);

  EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing:5", "idle:0"}));
  EXPECT_TRUE(load_queue().empty());
  // A payload is stored under its entry's id plus the extension, not under the original file name.
  // Delivery has to remove it along with the entry.
  EXPECT_FALSE(fs::exists(folder / (*shot + ".png")));
  EXPECT_FALSE(fs::exists(folder / (*file + ".pdf")));

  auto requests = uploads();
  ASSERT_EQ(requests.size(), 5u);
  struct Expected {
    const char* path;
    // Only the fields that matter for the case are listed; others in the body are not checked. The
    // video was queued without a title, and the expected one comes from its file name:
    // "screen-rec.mov" becomes "screen rec".
    std::vector<std::pair<std::string, nlohmann::json>> fields;
    std::string content;
  };
  const Expected expected[] = {
      {CAPTURE, {{"filename", "desk-shot.png"}, {"mime_type", "image/png"}, {"is_private", true}}, "PNGDATA"},
      {CAPTURE, {{"filename", "screen-rec.mov"}, {"mime_type", "video/quicktime"}, {"title", "screen rec"}}, "MOVDATA"},
      {CAPTURE, {{"filename", "my_notes.pdf"}, {"mime_type", "application/pdf"}, {"is_private", false}}, "PDFDATA"},
      {ITEMS, {{"type", "link"}, {"source_url", "https://example.com"}, {"is_private", true}}, ""},
      {ITEMS, {{"type", "text"}, {"content_text", "remember"}, {"title", "Saved from clipboard"}}, ""},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].path(), expected[i].path);
    EXPECT_EQ(requests[i].header("authorization"), "Bearer sk_test");
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, so the
    // assertion below can print it.
    auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << requests[i].body;
    // A missing key reads as null here, so it shows up as a mismatch under its name rather than as
    // an exception.
    for (const auto& [key, value] : expected[i].fields) EXPECT_EQ(body[key], value) << key;
    if (!expected[i].content.empty()) {
      EXPECT_EQ(base64_decode(body["content_base64"]), expected[i].content);
    }
  }
}

TEST_F(OfflineSync, TheWorkerGivesUpAfterFiveCountedFailuresAndTheManualSyncDoesNot) {
  server.route("POST", ITEMS, ScriptedAnswer::json(429, R"({"error":"slow down"})"));
  ASSERT_TRUE(queue_link("https://example.com", "E", false));

  // Each of the first five passes sends the link once and raises its count by one. The sixth finds
  // the count at 5 and sends nothing, so six passes make five requests.
  for (int pass = 0; pass < 6; ++pass) run_worker_pass(app, ONLINE);
  // Counting all requests works here because no upload succeeds, so no read of the library's
  // figures is mixed in.
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(retry_counts(), (std::vector<std::uint32_t>{5}));
  // The left entry still counts in every pass's events.
  auto seen = statuses();
  // Two events for each of the six passes; indexes 10 and 11 belong to the last one, which skipped
  // the entry.
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[10], "syncing:1");
  EXPECT_EQ(seen[11], "pending:1");

  // A failure of the manual sync leaves the count alone.
  auto failed = sync_now(app);
  // A refused upload does not make the manual sync itself fail: it succeeds and reports zero
  // uploads.
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(*failed, 0u);
  EXPECT_EQ(retry_counts(), (std::vector<std::uint32_t>{5}));

  server.route("POST", ITEMS, ScriptedAnswer::json(201, R"({"id":"new"})"));
  // The count is still 5, so this upload shows that the worker's limit does not hold back a manual
  // sync.
  auto uploaded = sync_now(app);
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(*uploaded, 1u);
  EXPECT_TRUE(load_queue().empty());
  EXPECT_EQ(statuses().back(), "idle:0");
}

TEST_F(OfflineSync, ALinkAnsweredWithAPageIsSentOnceAndLeavesTheQueue) {
  // A proxy in the way answers 200 with its own page: the service has the
  // link all the same.
  server.route(
      "POST", ITEMS,
      ScriptedAnswer{
          .status = 200, .body = "<html><body>Saved</body></html>", .headers = {{"Content-Type", "text/html"}}});
  ASSERT_TRUE(queue_link("https://example.com", "E", false));
  run_worker_pass(app, ONLINE);
  // The second pass would send the link again if the unexpected body had kept it queued. With an
  // empty queue it raises no events either, so only the first pass's two appear below.
  run_worker_pass(app, ONLINE);
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(load_queue().empty());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing:1", "idle:0"}));
}

// The deciding question is whether the service may have seen the request. A dropped or refused
// connection leaves the count at 0, an error status or a missing answer adds one, and a 2xx status
// removes the entry whatever happens to the body.
TEST_F(OfflineSync, FailuresCountUnlessNothingReachedTheService) {
  // The entry's retry counts after one pass; none left: it was delivered.
  using Left = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    Left left;
  };
  const std::vector<Case> cases = {
      {"server error", ScriptedAnswer::json(500, R"({"error":"down"})"), Left{1}},
      {"forbidden", ScriptedAnswer::json(403, R"({"error":"Free Plan limit"})"), Left{1}},
      {"upgrade required", ScriptedAnswer::json(426, "{}"), Left{1}},
      {"connection dropped", ScriptedAnswer{.behaviour = Behaviour::DropConnection}, Left{0}},
      // Cut by the answer's bound: the service has seen it, so it counts.
      {"no answer after the request", ScriptedAnswer{.behaviour = Behaviour::StallBeforeAnswer}, Left{1}},
      // A 2xx status means the service has it, however its answer ends:
      // sent again, it would be stored again.
      {"a success that does not decode", ScriptedAnswer::json(201, R"({"no":"id"})"), Left{}},
      {"a success with an empty body", ScriptedAnswer{.status = 200}, Left{}},
      {"a success cut off after the headers",
       ScriptedAnswer{.status = 201, .body = "{}", .behaviour = Behaviour::DropAfterHeaders}, Left{}},
      {"a success that stalls after the headers",
       ScriptedAnswer{.status = 201, .body = "{}", .behaviour = Behaviour::StallAfterHeaders}, Left{}},
      {"a success that floods", ScriptedAnswer{.status = 201, .behaviour = Behaviour::Flood, .flood_bytes = 1ull << 26},
       Left{}},
      {"an error that floods", ScriptedAnswer{.status = 500, .behaviour = Behaviour::Flood, .flood_bytes = 1ull << 26},
       Left{1}},
      {"a success that trickles",
       ScriptedAnswer{.status = 201,
                      .body = R"({"id":"new"})" + std::string(6000, ' '),
                      .behaviour = Behaviour::Trickle,
                      .trickle_interval = 5ms},
       Left{}},
  };
  // Short limits keep the stalling cases quick. The stall limit covers a line that goes silent,
  // and the answer limit covers one that keeps moving but takes too long, as the trickling body
  // does.
  const api::Timeouts fast{.connect = 5s, .stall = 1s, .answer = 2s};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty queue, so the count read afterwards belongs to its own link.
    ASSERT_TRUE(save_queue({}));
    server.route("POST", ITEMS, c.answer);
    ASSERT_TRUE(queue_link("https://example.com", "E", false));
    run_worker_pass(app, ONLINE, fast);
    EXPECT_EQ(retry_counts(), c.left);
  }

  // A line that stops partway through an upload: cut by the stall bound,
  // and counted.
  HttpTestServer stuck;
  stuck.route("POST", CAPTURE, ScriptedAnswer::json(201, R"({"id":"new"})"));
  // The payload grows to 349,528 characters in base64, so a line that stops after 16,384 bytes is
  // sure to break off inside the body. At 64 KiB per second that point comes after about a quarter
  // of a second, and the one-second stall limit ends the wait.
  stuck.set_line({.bytes_per_second = 64 * 1024, .stop_after = 16 * 1024});
  ASSERT_TRUE(save_queue({}));
  const std::string payload(256 * 1024, 'p');
  ASSERT_TRUE(queue_file("big.pdf", "application/pdf", std::string_view(payload), false));
  connect(stuck.base_url());
  run_worker_pass(app, ONLINE, fast);
  EXPECT_EQ(retry_counts(), (std::vector<std::uint32_t>{1}));

  // A service that cannot be reached at all.
  ASSERT_TRUE(save_queue({}));
  ASSERT_TRUE(queue_link("https://example.com", "E", false));
  // Nothing is expected to listen on this port. The online check still says yes, so the pass tries
  // the upload and the failed connection must leave the count at 0.
  connect("http://127.0.0.1:1");
  run_worker_pass(app, ONLINE);
  EXPECT_EQ(retry_counts(), (std::vector<std::uint32_t>{0}));
}

TEST_F(OfflineSync, AMissingPayloadIsAReadFailureAndNothingIsSent) {
  auto id = queue_file("gone.pdf", "application/pdf", std::string_view("x"), false);
  ASSERT_TRUE(id);
  // Only the payload goes; the entry stays in the queue and still names it.
  fs::remove(*get_queue_dir() / (*id + ".pdf"));
  auto items = load_queue();
  ASSERT_EQ(items.size(), 1u);

  // Calling the upload of one entry directly shows its error, which a pass does not return.
  auto result = sync_item(app, server.base_url(), "sk_test", items[0]);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, api::ApiErrorKind::Api);
  EXPECT_EQ(result.error().message, "queue read failed: No such file or directory (os error 2)");

  run_worker_pass(app, ONLINE);
  run_worker_pass(app, ONLINE);
  // Both passes counted the read failure, just as they count an error answer, so such an entry
  // also reaches the worker's limit in time.
  EXPECT_EQ(retry_counts(), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OfflineSync, APayloadOutsideTheQueueFolderIsNeverRead) {
  TempDir elsewhere;
  const fs::path secret = elsewhere.path() / "id_rsa";
  std::ofstream(secret) << "PRIVATE";
  // The entries are saved directly because the queueing functions choose the payload's place
  // themselves. One path is absolute and lies in another folder; the other starts in the queue
  // folder and leaves it through "..".
  ASSERT_TRUE(
      save_queue({{new_id(), QueuedFile{"key.txt", "text/plain", secret.string()}, "c", 0, false},
                  {new_id(), QueuedScreenshot{"s.png", (*get_queue_dir() / ".." / "x.png").string()}, "c", 0, false}}));
  for (const auto& item : load_queue()) {
    auto result = sync_item(app, server.base_url(), "sk_test", item);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("queue read failed: ")) << result.error().message;
  }
  EXPECT_TRUE(server.requests().empty());
  // Refusing the entry must not delete the file it points to.
  EXPECT_TRUE(fs::exists(secret));
}

TEST_F(OfflineSync, UnauthorizedStopsThePassAndMarksReconnect) {
  // The third answer is there to be left unused: a pass that carried on after the 401 would
  // deliver the last link and make three uploads.
  server.route_sequence(
      "POST", ITEMS,
      {ScriptedAnswer::json(201, R"({"id":"a"})"), ScriptedAnswer::json(401, R"({"error":"revoked"})"),
       ScriptedAnswer::json(201, R"({"id":"c"})")});
  for (const char* url : {"https://a.example", "https://b.example", "https://c.example"}) {
    ASSERT_TRUE(queue_link(url, "t", false));
  }

  run_worker_pass(app, ONLINE);

  EXPECT_EQ(uploads().size(), 2u);
  // The first link was delivered. The refused one and the one never tried both keep a count of 0,
  // because a revoked key says nothing about the entries.
  EXPECT_EQ(retry_counts(), (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(std::get<QueuedLink>(load_queue().at(0).item_type).url, "https://b.example");
  EXPECT_TRUE(app.shared().app.lock()->needs_reconnect);
  EXPECT_EQ(app.events_named("refresh-state").size(), 1u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing:3", "pending:2"}));
}

TEST_F(OfflineSync, NothingHappensOfflineOrWithoutAnAccount) {
  ASSERT_TRUE(queue_link("https://example.com", "E", false));
  // The account is connected here, so the offline answer alone has to stop the pass. The second
  // pass is the reverse: online, but without an account.
  run_worker_pass(app, OFFLINE);
  {
    auto state = app.shared().app.lock();
    state->connected = false;
  }
  run_worker_pass(app, ONLINE);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(retry_counts(), (std::vector<std::uint32_t>{0}));

  // Unlike the worker, which stays silent, the manual sync has a caller to tell, so it returns an
  // error. It still raises no events.
  auto manual = sync_now(app);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "Not connected to ShotHarbor");
  EXPECT_TRUE(app.events().empty());
}

TEST_F(OfflineSync, TheManualSyncOfAnEmptyQueueAnswersZeroThroughTheCommand) {
  commands::Dispatcher dispatcher{app};
  commands::register_sync_commands(dispatcher);
  std::optional<commands::Outcome> outcome;
  ASSERT_TRUE(dispatcher.dispatch("sync_offline_queue", commands::Json::object(),
                                  [&](commands::Outcome o) { outcome = std::move(o); }));
  // The command answers through the callback, so the app's loop has to be run until the outcome
  // arrives.
  ASSERT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 30s));
  ASSERT_TRUE(*outcome) << outcome->error();
  EXPECT_EQ(outcome->value(), 0);
  // With nothing to send there is no "syncing" event, only the final state.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"idle:0"}));
}

TEST_F(OfflineSync, TheWorkerAndTheManualSyncNeverUploadTheSameEntry) {
  // Each upload takes a while, so the manual sync starts while the pass is
  // still sweeping.
  server.route("POST", ITEMS, ScriptedAnswer{.status = 201, .body = R"({"id":"n"})", .delay = 200ms});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_link("https://example.com/" + std::to_string(i), "t", false));

  auto pass = std::async(std::launch::async, [&] { run_worker_pass(app, ONLINE); });
  // The first request proves that the pass is already sweeping. With three uploads of 200 ms each,
  // it is still busy when the manual sync begins.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto manual = sync_now(app);
  ASSERT_EQ(pass.wait_for(30s), std::future_status::ready);

  ASSERT_TRUE(manual) << manual.error();
  // The manual sync finds nothing left once the pass is through. If both had swept the same queue,
  // it would report uploads of its own and the server would see more than three.
  EXPECT_EQ(*manual, 0u);
  EXPECT_EQ(uploads().size(), 3u);
  EXPECT_TRUE(load_queue().empty());
}

// How often one thread of this process has gone to sleep so far.
long sleeps_of(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The file also has a "nonvoluntary_ctxt_switches" line; matching from the start of the line
    // keeps the two apart. A voluntary switch is a thread giving up the processor to wait.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  ADD_FAILURE() << "no switch count for thread " << thread;
  return -1;
}

TEST_F(OfflineSync, TheIdleWorkerSleepsUntilDueOrWokenAndStopsAtOnce) {
  ASSERT_TRUE(queue_link("https://example.com/1", "E", false));
  // Set before the thread starts, since the worker loop runs only while the flag is set.
  SYNC_ACTIVE = true;
  std::promise<pid_t> worker_thread;
  auto worker = std::async(std::launch::async, [&] {
    // The id has to be taken on the worker's own thread, because the switch count is kept per
    // thread.
    worker_thread.set_value(::gettid());
    run_sync_worker(app, ONLINE);
  });
  // Also when an assertion below ends the test early.
  struct StopWorker {
    ~StopWorker() { SYNC_ACTIVE = false; }
  } stop_worker;
  const pid_t thread = worker_thread.get_future().get();
  ASSERT_TRUE(app.wait_for_events("sync-status", 2));

  // Idle: nothing wakes it until the next pass is due, half a minute away.
  const long before = sleeps_of(thread);
  std::this_thread::sleep_for(3s);
  // A worker that polled on a short timer would go to sleep many times in these three seconds. One
  // switch is allowed for it settling down after the first pass.
  EXPECT_LE(sleeps_of(thread) - before, 1);

  // A stored key asks for a pass now.
  ASSERT_TRUE(queue_link("https://example.com/2", "E", false));
  wake_sync_worker();
  // The number is a running total: two events from the first pass and two from this one. Five
  // seconds is far less than the normal interval, so only the wake can have caused it.
  ASSERT_TRUE(app.wait_for_events("sync-status", 4, 5s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing:1", "idle:0", "syncing:1", "idle:0"}));
  EXPECT_EQ(uploads().size(), 2u);

  const auto asked = std::chrono::steady_clock::now();
  SYNC_ACTIVE = false;
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  // Clearing the flag must itself end the sleep; otherwise the worker would notice only when its
  // next pass is due.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
}

TEST_F(OfflineSync, TheWorkerLoopEndsSoonAfterTheFlagIsCleared) {
  ASSERT_TRUE(queue_link("https://example.com", "E", false));
  SYNC_ACTIVE = true;
  auto worker = std::async(std::launch::async, [&] { run_sync_worker(app, ONLINE); });
  // The first pass runs at once.
  ASSERT_TRUE(app.wait_for_events("sync-status", 2));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing:1", "idle:0"}));
  SYNC_ACTIVE = false;
  EXPECT_EQ(worker.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace shotharbor::offline_queue
