/*
 * Checks the desktop app's browser sign-in, from the payload text up to the key handed to storage.
 * The first tests call the payload readers, the connect URL builder and the origin checks
 * directly, mostly through tables of cases. The rest run a real attempt through ConnectTest:
 * start() opens a loopback listener and takes the port and state out of the page address, then
 * Client speaks raw HTTP to that port, or a deep link is handed over in its place. Recorders stand
 * in for storing the key and opening the page, and calls() and opened() show what reached them.
 * The attempt belongs to the process, not to the fixture, so each ConnectTest case has to begin
 * and end with none active.
 */
#include "cloud/connect_callback.hpp"

#include "cloud/connect_listener.hpp"
#include "util/origins.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace shotharbor::connect_callback {
namespace {

using namespace std::chrono_literals;
using test_support::FakeApp;

using test_support::eventually;

// ---------------------------------------------------------------- payload

TEST(CallbackPayloadJson, ReadsTheFourFieldsAndIgnoresOthers) {
  auto payload = parse_json_callback_payload(
      R"({"state":"s1","apiKey":"k1","apiBase":"https://api.example.com","webBase":"https://web.example.com","extra":[1,{"x":2}]})");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // payload that holds a value. The same pattern is used throughout.
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(*payload, (CallbackPayload{"s1", "k1", "https://api.example.com", "https://web.example.com"}));
}

TEST(CallbackPayloadJson, StrictAboutTypesDuplicatesAndRequiredFields) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<CallbackPayload> expected;  // nothing: refused
  };
  // A null base and an empty base must stay apart: null becomes nullopt and is later replaced by a
  // default, while "" is kept and later refused as no URL. Repeats are refused just for the four
  // known keys, even when the first value is null, as in the case where apiBase comes twice.
  const Case cases[] = {
      {"null bases are absent", R"({"state":"s","apiKey":"k","apiBase":null,"webBase":null})",
       CallbackPayload{"s", "k", std::nullopt, std::nullopt}},
      {"empty base stays empty", R"({"state":"s","apiKey":"k","apiBase":""})", CallbackPayload{"s", "k", "", {}}},
      {"repeated unknown key", R"({"state":"s","apiKey":"k","x":1,"x":2})", CallbackPayload{"s", "k", {}, {}}},
      {"missing state", R"({"apiKey":"k"})", std::nullopt},
      {"missing apiKey", R"({"state":"s"})", std::nullopt},
      {"snake_case key is not read", R"({"state":"s","api_key":"k"})", std::nullopt},
      {"state not a string", R"({"state":7,"apiKey":"k"})", std::nullopt},
      {"apiKey null", R"({"state":"s","apiKey":null})", std::nullopt},
      {"apiBase not a string", R"({"state":"s","apiKey":"k","apiBase":true})", std::nullopt},
      {"webBase an object", R"({"state":"s","apiKey":"k","webBase":{}})", std::nullopt},
      {"state twice", R"({"state":"a","apiKey":"k","state":"b"})", std::nullopt},
      {"apiKey twice", R"({"state":"s","apiKey":"a","apiKey":"b"})", std::nullopt},
      {"apiBase twice", R"({"state":"s","apiKey":"k","apiBase":null,"apiBase":"https://x.example"})", std::nullopt},
      {"not an object", R"(["s","k"])", std::nullopt},
      {"not JSON", "state=s&apiKey=k", std::nullopt},
      {"trailing text", R"({"state":"s","apiKey":"k"} x)", std::nullopt},
      {"not UTF-8", "{\"state\":\"s\",\"apiKey\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = parse_json_callback_payload(c.body);
    if (c.expected) {
      ASSERT_TRUE(payload) << payload.error();
      EXPECT_EQ(*payload, *c.expected);
    } else {
      // Stops the test here if a payload came back, because error() may be read only when there is
      // no value.
      ASSERT_FALSE(payload);
      EXPECT_FALSE(payload.error().empty());
    }
  }
}

// The form reader returns a plain payload and has no way to refuse. A missing state or key comes
// back as empty text, and it is left to the code that checks the state and key to turn the request
// away.
TEST(CallbackPayloadForm, DecodesBothSpellingsLastPairWinning) {
  struct Case {
    const char* name;
    const char* body;
    CallbackPayload expected;
  };
  // Pairs are applied in order and both spellings write the same field: apiKey=a followed by
  // api_key=b gives "b". Decoding turns + into a space and %2B into a plus sign, so "%2B%26%3D%25"
  // gives "+&=%". The U+FFFD text is split before "a" because a hex escape would otherwise take
  // that letter as one more digit.
  const Case cases[] = {
      {"camelCase",
       "state=s&apiKey=k&apiBase=https%3A%2F%2Fapi.example.com&webBase=https%3A%2F%2Fweb.example.com",
       {"s", "k", "https://api.example.com", "https://web.example.com"}},
      {"snake_case",
       "state=s&api_key=k&api_base=https%3A%2F%2Fa.example&web_base=https%3A%2F%2Fw.example",
       {"s", "k", "https://a.example", "https://w.example"}},
      {"last pair of a field wins across spellings",
       "apiKey=a&state=s&api_key=b&api_base=x&apiBase=y",
       {"s", "b", "y", {}}},
      {"plus and escapes", "state=a+b%20c&apiKey=%2B%26%3D%25", {"a b c", "+&=%", {}, {}}},
      {"empty base is the empty text", "state=s&apiKey=k&apiBase=&web_base", {"s", "k", "", ""}},
      {"missing fields are empty", "other=1&&", {"", "", {}, {}}},
      {"bad escapes stay as written", "state=%zz%4&apiKey=100%", {"%zz%4", "100%", {}, {}}},
      {"bytes that are not UTF-8 become U+FFFD",
       "state=%FFa&apiKey=k",
       {"\xEF\xBF\xBD"
        "a",
        "k",
        {},
        {}}},
      {"unknown keys ignored", "STATE=x&ApiKey=y", {"", "", {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_form_callback_payload(c.body), c.expected);
  }
}

TEST(CallbackPayload, ContentTypeChoosesTheReader) {
  const std::string json = R"({"state":"s","apiKey":"k"})";
  const std::string form = "state=s&api_key=k";
  const CallbackPayload expected{"s", "k", {}, {}};
  struct Case {
    const char* content_type;
    // Refers to json or form above instead of copying them, so both must outlive the table.
    const std::string& body;
    bool accepted;
  };
  const Case cases[] = {
      {"application/json", json, true},
      {"Application/JSON; charset=utf-8", json, true},
      {"application/json", form, false},  // declared JSON is only ever JSON
      {"application/x-www-form-urlencoded", form, true},
      {"text/plain", json, true},  // JSON is tried first
      {"text/plain", form, true},  // then a form
      {"", form, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " / " + c.body);
    auto payload = parse_callback_payload(c.content_type, c.body);
    // An assertion rather than an expectation: the value is compared below only if the reader
    // accepted the body.
    ASSERT_EQ(payload.has_value(), c.accepted);
    if (payload) {
      EXPECT_EQ(*payload, expected);
    }
  }
  // A form declared as a form is never read as JSON, even when it could be.
  auto as_form = parse_callback_payload("application/x-www-form-urlencoded", json);
  // The JSON text has no & and no =, so the form reader takes the whole body as one unknown key
  // without a value. It succeeds and leaves api_key empty.
  ASSERT_TRUE(as_form);
  EXPECT_EQ(as_form->api_key, "");
}

// ---------------------------------------------------------------- sign-in page

TEST(ConnectUrl, ReplacesPathAndQueryAndFormEncodesThePairs) {
  // The base lends its scheme, host and port; /app/home and ?tab=1 are dropped. Values are
  // form-encoded, so the space in the state becomes + and its slash %2F. Without that, a state or
  // callback holding & or # would break the query apart.
  auto url = build_connect_url("https://web.example.com/app/home?tab=1", "http://127.0.0.1:52345/auth", "st a/te");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://web.example.com/extension/connect?client=desktop&callback=http%3A%2F%2F127.0.0.1%3A52345%2Fauth"
            "&state=st+a%2Fte");
  // A fragment stays last.
  auto with_fragment = build_connect_url("https://web.example.com/x?y=1#top", "http://127.0.0.1:1/auth", "s");
  ASSERT_TRUE(with_fragment) << with_fragment.error();
  EXPECT_EQ(*with_fragment,
            "https://web.example.com/extension/connect?client=desktop&callback=http%3A%2F%2F127.0.0.1%3A1%2Fauth"
            "&state=s#top");
  auto local = build_connect_url("http://localhost:5173", "http://127.0.0.1:1/auth", "s");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local,
            "http://localhost:5173/extension/connect?client=desktop&callback=http%3A%2F%2F127.0.0.1%3A1%2Fauth"
            "&state=s");
}

TEST(ConnectUrl, AWebBaseThatIsNotAnAbsoluteUrlFails) {
  for (const char* base : {"", "web.example.com", "/extension", "https://"}) {
    SCOPED_TRACE(base);
    auto url = build_connect_url(base, "http://127.0.0.1:1/auth", "s");
    ASSERT_FALSE(url);
    EXPECT_FALSE(url.error().empty());
  }
}

// ---------------------------------------------------------------- origins

TEST(Origins, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* origin;
    bool acceptable;
  };
  const Case cases[] = {
      {"https://api.example.com", true},
      {"https://api.example.com/v1/", true},
      {"HTTPS://API.Example.com", true},
      {"https://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://127.1", true},  // the same address, written short
      {"http://localhost:3000/", true},
      {"http://LocalHost", true},
      {"http://[::1]:9000", true},
      {"", false},
      {"api.example.com", false},
      {"//api.example.com", false},
      {"https:api.example.com", false},
      {"https://", false},
      {"http://api.example.com", false},
      {"http://10.0.0.1", false},
      {"http://0.0.0.0", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://[::2]", false},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ws://127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(origins::is_acceptable_origin(c.origin), c.acceptable);
    // The first argument is the label used in the error text, so that a message can say which of
    // the two bases was wrong.
    auto checked = origins::check_origin("apiBase", c.origin);
    EXPECT_EQ(checked.has_value(), c.acceptable);
    if (!checked) {
      EXPECT_NE(checked.error().find("apiBase"), std::string::npos);
      // The error must not repeat the refused value. An empty origin is left out of this check
      // because find("") succeeds at position 0 in any string, and the expectation would fail for
      // no reason.
      if (*c.origin != '\0') {
        EXPECT_EQ(checked.error().find(c.origin), std::string::npos) << checked.error();
      }
    }
  }
}

TEST(Origins, ThePagesPolicyGetsTheBuiltInAndTheSignedInAccountsApiOrigin) {
  struct Case {
    const char* built_in;
    const char* account;
    bool signed_in;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com", true, {"https://api.example.com"}},
      {"https://api.example.com/", "http://127.0.0.1:8787/", true, {"https://api.example.com", "http://127.0.0.1:8787"}},
      {"https://api.example.com", "http://127.0.0.1:8787", false, {"https://api.example.com"}},
      {"https://api.example.com", "https://eu.example.com:8443/api/v1?x=1#y", true,
       {"https://api.example.com", "https://eu.example.com:8443"}},
      {"https://api.example.com", "http://localhost:3000", true, {"https://api.example.com", "http://localhost:3000"}},
      {"https://api.example.com", "http://[::1]:9000", true, {"https://api.example.com", "http://[::1]:9000"}},
      // What the origin check refuses never reaches the policy.
      {"https://api.example.com", "http://dev.example.com", true, {"https://api.example.com"}},
      {"https://api.example.com", "ftp://example.com", true, {"https://api.example.com"}},
      {"https://api.example.com", "", true, {"https://api.example.com"}},
      {"not a url", "http://127.0.0.1:1", true, {"http://127.0.0.1:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.built_in) + " | " + c.account);
    EXPECT_EQ(origins::page_api_origins(c.built_in, c.account, c.signed_in), c.expected);
  }
}

// ---------------------------------------------------------------- a loopback client

// A connection to the listener, as a browser or any other local process may make it.
class Client {
 public:
  // Connects at once but doesn't fail the test if that is refused; callers look at connected(),
  // and port_refuses() depends on it. The limit makes blocking calls on the socket return in the
  // end, so a listener that holds a connection cannot hang the test for good.
  explicit Client(std::uint16_t port, std::chrono::seconds receive_limit = 15s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{static_cast<time_t>(receive_limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
  // the number had been given to another socket. Declaring these also leaves the class without a
  // move, which is why tests that hold many clients keep them behind unique_ptr.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Loops because ::send may take just part of the bytes. A false result means the peer closed or
  // the time limit passed, and some of the text may have gone out already.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the listener has closed would raise SIGPIPE
      // and end the whole test process. Several tests provoke exactly that.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Closes the sending half alone. The listener sees the end of the input and stops waiting for
  // more, while the answer can still be read on the same connection.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering switched on with a time of zero makes close() drop the connection with a TCP
    // reset.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    // Keeps the destructor from closing the same number again.
    fd_ = -1;
  }

  // Everything until the listener closes (or the receive limit passes).
  std::string read_all() {
    std::string received;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      // An orderly close, a reset and a passed receive limit all end the loop alike, and whatever
      // arrived before is returned. A test that must tell them apart calls recv itself.
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// An answer split at the blank line. head holds the status line and the headers without the final
// line break.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;

  // Matches the name with its exact case, so tests also pin how the listener spells its headers.
  // The leading line break in the prefix keeps a name from matching inside the end of a longer
  // one.
  std::optional<std::string> header(std::string_view name) const {
    const std::string prefix = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + prefix.size();
    // For the last header no line break follows, so find() gives npos. npos - start is still
    // larger than what is left, and substr() stops at the end of head.
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Anything that does not start as HTTP/1.1 or has no blank line gives status 0, which tests read
// as "closed without an answer".
HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const auto end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

// One request on one connection. It returns when the listener closes, or after the client's
// default limit of 15 s, so a test with a read timeout of 60 s also proves that the listener did
// not wait that long. Set finish_sending when the request is incomplete on purpose; otherwise the
// listener goes on waiting for the rest. A failed connect or send gives status 0.
HttpAnswer talk(std::uint16_t port, std::string_view request, bool finish_sending = false) {
  Client client(port);
  if (!client.connected() || !client.send(request)) return {};
  if (finish_sending) client.finish_sending();
  return parse_answer(client.read_all());
}

// Content-Length is the exact byte count of body, so tests needing a wrong or missing length write
// their request by hand. There is no Origin header, which makes this a caller other than a
// browser; such a post is judged by its state alone.
std::string post_request(std::string_view content_type, std::string_view body, std::string_view path = "/auth") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

HttpAnswer post(std::uint16_t port, std::string_view content_type, std::string_view body) {
  return talk(port, post_request(content_type, body));
}

// Puts both values in as they are, without JSON escaping, so neither may hold a quote, a backslash
// or a control character.
std::string json_body(const std::string& state, const std::string& key) {
  return R"({"state":")" + state + R"(","apiKey":")" + key + R"("})";
}

// True when a connection cannot be made. Listeners give up their port some time after the attempt
// ends, so tests poll this through eventually() instead of asking once.
bool port_refuses(std::uint16_t port) {
  Client probe(port, 1s);
  return !probe.connected();
}

// ---------------------------------------------------------------- the attempt

struct PersistCall {
  // These are the values as persist received them: the key already trimmed, and absent bases
  // already replaced by defaults.
  std::string key;
  std::string api_base;
  std::string web_base;
};

// Runs one attempt at a time against a FakeApp. The callbacks made by options() capture the
// fixture and may run on other threads, so what they record is guarded by mutex_ and read through
// copies.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed test may leave its attempt active, and a start while one is active is refused, so
    // the slot is cleared before and after each test.
    cancel_active_connect();
    // start() matches the opened page against this host, and the listener accepts browser posts
    // from this origin alone.
    app.shared().app.lock()->web_base = "https://web.example.com";
  }

  void TearDown() override { cancel_active_connect(); }

  // Builds options whose callbacks record their arguments and then succeed, wait or fail as the
  // members below say. Tests change deadline, read_timeout or peer_owner on the result before
  // passing it on.
  ConnectOptions options() {
    return ConnectOptions{
        .persist = [this](AppHandle&, const std::string& key, const std::string& api_base,
                          const std::string& web_base) -> std::expected<void, std::string> {
          {
            // The call is recorded before any waiting, so calls().size() == 1 tells a test that a
            // store has begun though not ended. The lock is released before the wait; held longer,
            // it would block calls() for that whole time.
            std::lock_guard lock(mutex_);
            calls_.push_back({key, api_base, web_base});
          }
          if (persist_delay.count() > 0) std::this_thread::sleep_for(persist_delay);
          // Bounded so that a test which fails before releasing the gate does not leave this
          // thread waiting forever.
          if (persist_gate.valid()) persist_gate.wait_for(10s);
          std::lock_guard lock(mutex_);
          // Each call uses up one queued failure from the front; once the queue is empty, stores
          // succeed. A failed call has been recorded above all the same.
          if (!persist_failures.empty()) {
            std::string failure = persist_failures.front();
            persist_failures.erase(persist_failures.begin());
            return std::unexpected(failure);
          }
          return {};
        },
        .open_page = [this](std::string_view url) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex_);
          // Recorded before the failure is returned, so opened() also lists a page whose opening
          // was then refused.
          opened_.emplace_back(url);
          if (open_failure) return std::unexpected(*open_failure);
          return {};
        },
    };
  }

  struct Started {
    std::uint16_t port = 0;
    std::string state;
  };

  // Starts an attempt and reads the callback port and the state from the page it opened.
  Started start(ConnectOptions with) {
    // A function that returns a value cannot use the ASSERT macros, so problems here are reported
    // with EXPECT.
    auto started = open_connect_with_callback(app, std::move(with));
    EXPECT_TRUE(started) << started.error();
    // The last page opened belongs to this attempt, which matters in tests that start several.
    const std::string page = opened().back();
    // Checks the whole address, not just the two captures: the callback must be a form-encoded
    // loopback URL with path /auth, and the state a lower-case version 4 UUID, with 4 leading its
    // third group and 8, 9, a or b its fourth.
    static const std::regex PAGE(
        R"(^https://web\.example\.com/extension/connect\?client=desktop&callback=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fauth&state=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})$)");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(page, match, PAGE)) << page;
    // With no match, port 0 and an empty state are returned, and later steps of the test fail too.
    if (match.empty()) return {};
    return {static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
  }
  Started start() { return start(options()); }

  std::vector<PersistCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // The attempt is still there, waiting for its callback.
  bool waiting(const Started& attempt) { return connect_in_progress() && active_connect_state() == attempt.state; }
  // Asks both the flag and the state. An attempt with one of them cleared counts as neither
  // waiting nor ended, so a half-finished cleanup cannot pass for either.
  bool ended() { return !connect_in_progress() && !active_connect_state(); }

  FakeApp app;
  // The delay and the gate are read by persist without the lock, so tests set them before the
  // attempt starts.
  std::chrono::milliseconds persist_delay{0};
  // When set, storing a key waits (bounded) until it is ready.
  std::shared_future<void> persist_gate;
  std::vector<std::string> persist_failures;
  std::optional<std::string> open_failure;

 private:
  // Guards calls_ and opened_, and persist's use of persist_failures, since completions may run on
  // listener threads while the test thread reads.
  std::mutex mutex_;
  std::vector<PersistCall> calls_;
  std::vector<std::string> opened_;
};

TEST_F(ConnectTest, PreflightThenJsonPostCompletesWithTheTrimmedKey) {
  const Started attempt = start();
  ASSERT_TRUE(waiting(attempt));

  const HttpAnswer preflight = talk(attempt.port,
                                    "OPTIONS /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://web.example.com\r\n"
                                    "Access-Control-Request-Method: POST\r\n\r\n");
  EXPECT_EQ(preflight.status, 204);
  // Compared as one string, so a change in the order or spelling of the headers shows up here. A
  // browser sends the JSON post only if this answer allows the method and the Content-Type header.
  EXPECT_EQ(preflight.head,
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type");
  EXPECT_EQ(preflight.body, "");
  // A preflight must not use up the attempt, since the real post comes after it.
  EXPECT_TRUE(waiting(attempt));

  // The \n stands in a raw string, so it reaches the listener as a JSON escape and becomes a real
  // line break after parsing. The stored key shows that it and the spaces are trimmed.
  const HttpAnswer done = post(attempt.port, "application/json",
                               R"({"state":")" + attempt.state +
                                   R"(","apiKey":"  sk_live_1 \n","apiBase":"https://api.example.com",)"
                                   R"("webBase":"http://127.0.0.1:5173"})");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(done.header("Access-Control-Allow-Origin"), "*");
  // The length has to count bytes, not characters: the dash in the title takes three bytes in
  // UTF-8, and a shorter count would cut the end of the page off.
  EXPECT_EQ(done.header("Content-Length"), std::to_string(done.body.size()));
  EXPECT_TRUE(done.body.starts_with("<!doctype html>\n<html lang=\"en\">"));
  EXPECT_TRUE(done.body.ends_with("</html>"));
  EXPECT_NE(done.body.find("<title>Connected to ShotHarbor — ShotHarbor</title>"), std::string::npos);
  EXPECT_NE(done.body.find("<h1>Connected to ShotHarbor</h1>"), std::string::npos);
  EXPECT_NE(done.body.find("<p>You can close this tab and return to the desktop app.</p>"), std::string::npos);
  EXPECT_NE(done.body.find("background: rgba(34,197,94,.15);"), std::string::npos);
  EXPECT_NE(done.body.find(R"(<path d="M5 13l4 4L19 7" stroke="#22c55e")"), std::string::npos);

  const auto stored = calls();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, "sk_live_1");
  EXPECT_EQ(stored[0].api_base, "https://api.example.com");
  EXPECT_EQ(stored[0].web_base, "http://127.0.0.1:5173");
  // Checked without polling: the attempt must be over by the time the client has read the success
  // page.
  EXPECT_TRUE(ended());
  // The port is closed separately from ending the attempt, so this is polled.
  EXPECT_TRUE(eventually([&] { return port_refuses(attempt.port); }));
}

TEST_F(ConnectTest, FormPostWithDefaultOriginsAndABodyCutShort) {
  const Started attempt = start();
  // Declares more than it sends, then closes its side: what arrived is used.
  const std::string body = "state=" + attempt.state + "&api_key=k%2B1";
  // Also shows what the head parser tolerates: header names in lower case and a plus sign before
  // the length. The length asks for 500 bytes more than are sent, so the closed sending side is
  // what ends the wait for the body.
  const HttpAnswer done = talk(attempt.port,
                               "POST /auth HTTP/1.1\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                               "content-length: +" +
                                   std::to_string(body.size() + 500) + "\r\n\r\n" + body,
                               true);
  EXPECT_EQ(done.status, 200);
  const auto stored = calls();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, "k+1");
  // Bases absent from the payload are filled in from the defaults. A base that is present but
  // empty is refused instead.
  EXPECT_EQ(stored[0].api_base, AppState::defaults().api_base);
  EXPECT_EQ(stored[0].web_base, AppState::defaults().web_base);
  EXPECT_TRUE(ended());
}

// The page's address and state are on the browser's command line, which every
// local user can read: another user's connection is closed unread, however
// it speaks, and never signs us in.
TEST_F(ConnectTest, AnotherUsersConnectionsAreClosedUnreadWhileOursCompletes) {
  if (!test_support::OtherUser::available()) GTEST_SKIP() << "needs root to connect as another user";
  ConnectOptions with = options();
  with.read_timeout = 60s;  // an idle connection of ours would be held this long
  const Started attempt = start(std::move(with));
  // Carries the right state, so nothing but the identity of the sender can make the listener turn
  // it away.
  const std::string callback = post_request("application/json", json_body(attempt.state, "intruder"));

  enum class Kind { WholeCallback, Idle, SendsAndClosesAtOnce };
  // What the other user's client saw: the connection closed with no answer,
  // an answer, or neither within 20 s.
  enum Outcome { CLOSED = 0, ANSWERED = 1, HELD = 2, NOT_CONNECTED = 3 };
  auto connect_as_other_user = [&](Kind kind) {
    // The returned number comes back from wait_exit(). Each return is cast to int because a lambda
    // without a declared result needs the same type from all of them.
    test_support::OtherUser other([&](int ready) {
      Client client(attempt.port, 20s);
      if (!client.connected()) return static_cast<int>(NOT_CONNECTED);
      if (kind != Kind::Idle) client.send(callback);
      // Sent after connecting and sending, so once wait_ready() returns the connection has been
      // made.
      test_support::OtherUser::signal_ready(ready);
      // Leaving now destroys the client and closes its socket, perhaps before the listener has
      // looked up who owns it.
      if (kind == Kind::SendsAndClosesAtOnce) return static_cast<int>(CLOSED);
      char byte;
      const ssize_t got = ::recv(client.fd(), &byte, 1, 0);
      if (got > 0) return static_cast<int>(ANSWERED);
      // A listener that closes with bytes still unread makes the system send a reset, so
      // ECONNRESET counts as closed as well. Any other error, such as the 20 s limit passing,
      // means the connection was held.
      return static_cast<int>(got == 0 || errno == ECONNRESET ? CLOSED : HELD);
    });
    EXPECT_TRUE(other.wait_ready());
    return other.wait_exit();
  };
  EXPECT_EQ(connect_as_other_user(Kind::WholeCallback), CLOSED);
  EXPECT_EQ(connect_as_other_user(Kind::Idle), CLOSED);
  // Closed before we look, its socket shows uid 0 and no inode: not root's.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(connect_as_other_user(Kind::SendsAndClosesAtOnce), CLOSED);
  // That nothing was stored cannot be polled for, so a wrongly accepted callback gets a moment to
  // show itself first.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(waiting(attempt));

  EXPECT_EQ(post(attempt.port, "application/json", json_body(attempt.state, "ours")).status, 200);
  const auto stored = calls();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, "ours");
  EXPECT_TRUE(ended());
}

TEST_F(ConnectTest, ABrowserPostCountsOnlyFromTheSignInPagesOrigin) {
  const Started attempt = start();
  // The body always has the right state and a key, so a 403 below can come from the Origin line
  // alone.
  auto post_from = [&](std::string_view origin_line) {
    const std::string body = json_body(attempt.state, "k");
    return talk(attempt.port, "POST /auth HTTP/1.1\r\n" + std::string(origin_line) +
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  for (const char* refused : {"Origin: https://evil.example\r\n", "origin: null\r\n",
                              "ORIGIN: http://web.example.com\r\n", "Origin: https://web.example.com.evil\r\n"}) {
    const HttpAnswer answer = post_from(refused);
    EXPECT_EQ(answer.status, 403) << refused;
    EXPECT_NE(answer.body.find("<h1>Invalid connect session</h1>"), std::string::npos) << refused;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(waiting(attempt));
  // The same origin written differently: host names ignore case, and 443 is the default port of
  // https.
  EXPECT_EQ(post_from("Origin: https://WEB.example.com:443\r\n").status, 200);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(ended());
}

TEST_F(ConnectTest, RefusedRequestsGetTheirAnswerAndTheAttemptKeepsWaiting) {
  const Started attempt = start();
  // Has the right state but no key, so it gets past the state check and fails as a payload: 400,
  // not 403.
  const std::string bad_json = R"({"state":")" + attempt.state + R"("})";
  struct Case {
    const char* name;
    std::string request;
    bool finish_sending;
    int status;
    std::string in_body;
  };
  // The status tells how far a request got: 404 for a wrong method or path, 403 when the attempt's
  // state is not found, 400 for a broken head or for a body with the right state but bad contents.
  // The oversized head is 5 + 65,532 = 65,537 bytes without a blank line, one more than 64 KiB.
  // The key "+%20+" decodes to three spaces and is empty once trimmed.
  const Case cases[] = {
      {"GET on /auth", "GET /auth HTTP/1.1\r\n\r\n", false, 404, "Not found"},
      {"POST with a query", post_request("application/json", json_body(attempt.state, "k"), "/auth?x=1"), false, 404,
       "Not found"},
      {"lower-case method", "post /auth HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 404, "Not found"},
      {"preflight to another path", "OPTIONS /elsewhere HTTP/1.1\r\n\r\n", false, 204, ""},
      {"JSON without apiKey", post_request("application/json; charset=utf-8", bad_json), false, 400,
       "<p>Invalid connect payload</p>"},
      // A body is read only when it carries the attempt's state.
      {"Content-Length in capitals is not read",
       "POST /auth HTTP/1.1\r\nContent-Type: application/json\r\n"
       "CONTENT-LENGTH: 2\r\n\r\n",
       false, 403, "Return to ShotHarbor and try Connect again."},
      {"Content-Length of letters",
       "POST /auth HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: ab\r\n\r\n", false, 403,
       "Return to ShotHarbor and try Connect again."},
      {"deep JSON without the state", post_request("application/json", std::string(3'000, '[')), false, 403,
       "Return to ShotHarbor and try Connect again."},
      {"deep JSON with the state",
       post_request("application/json", R"({"state":")" + attempt.state + R"(","apiKey":"k","x":)" +
                                            std::string(5'000, '[') + std::string(5'000, ']') + "}"),
       false, 400, "<p>Invalid connect payload</p>"},
      {"head cut off", "POST /auth HTTP/1.1\r\nContent-", true, 400, "Invalid HTTP request"},
      {"head not UTF-8", "POST /\xff\xfe HTTP/1.1\r\n\r\n", false, 400, "Invalid UTF-8 headers"},
      {"head too large", "GET /" + std::string(65'532, 'a'), false, 400, "Request too large"},
      {"wrong state", post_request("application/json", json_body("not-the-state", "k")), false, 403,
       "<p>Return to ShotHarbor and try Connect again.</p>"},
      {"key of spaces", post_request("application/x-www-form-urlencoded", "state=" + attempt.state + "&apiKey=+%20+"),
       false, 400, "<p>Missing API key</p>"},
      {"API base not https",
       post_request("application/x-www-form-urlencoded",
                    "state=" + attempt.state + "&apiKey=k&apiBase=http%3A%2F%2Fapi.example.com"),
       false, 400, "apiBase must be an absolute https URL"},
      {"web base empty",
       post_request("application/x-www-form-urlencoded", "state=" + attempt.state + "&apiKey=k&webBase="), false, 400,
       "webBase must be an absolute https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = talk(attempt.port, c.request, c.finish_sending);
    EXPECT_EQ(answer.status, c.status);
    // An empty in_body is found in any body, so the preflight case checks no text here.
    EXPECT_NE(answer.body.find(c.in_body), std::string::npos) << answer.body;
    // Refusals need this header too; without it a browser would keep the answer from the page that
    // posted.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    if (c.status == 403) {
      EXPECT_NE(answer.body.find("<h1>Invalid connect session</h1>"), std::string::npos);
    }
    if (c.status == 400) {
      EXPECT_NE(answer.body.find("<h1>Could not connect</h1>"), std::string::npos);
      EXPECT_NE(answer.body.find(R"(<path d="M6 6l12 12M18 6L6 18" stroke="#ef4444")"), std::string::npos);
    }
    // Checked after each case, since all of them go to the same listener and one refusal must not
    // end the attempt for the next.
    EXPECT_TRUE(waiting(attempt));
  }
  EXPECT_TRUE(calls().empty());

  // The right state afterwards still completes.
  EXPECT_EQ(post(attempt.port, "application/json", json_body(attempt.state, "k")).status, 200);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(ended());
}

TEST_F(ConnectTest, AFailedStoreShowsItsTextEscapedAndTheNextPostMayRetry) {
  // One queued failure: the first post uses it up and the second succeeds.
  persist_failures = {R"(Key <b>rejected</b> by "service" & co)"};
  const Started attempt = start();

  const HttpAnswer failed = post(attempt.port, "text/plain", json_body(attempt.state, "k1"));
  EXPECT_EQ(failed.status, 400);
  // The failure text goes into an HTML page, so its markup characters have to arrive as entities.
  EXPECT_NE(failed.body.find("<p>Key &lt;b&gt;rejected&lt;/b&gt; by &quot;service&quot; &amp; co</p>"),
            std::string::npos)
      << failed.body;
  EXPECT_TRUE(waiting(attempt));

  EXPECT_EQ(post(attempt.port, "text/plain", json_body(attempt.state, "k2")).status, 200);
  const auto stored = calls();
  // Two calls, because the recorder notes a store before failing it.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].key, "k2");
  EXPECT_TRUE(ended());
}

TEST_F(ConnectTest, SurvivesAHundredBadAndIdleConnectionsAtOnce) {
  ConnectOptions with = options();
  with.read_timeout = 200ms;  // idle connections are served one after another
  const Started attempt = start(std::move(with));

  enum class Kind { Garbage, CutOff, HugeHead, HugeBody, NotUtf8, BadJson, Idle, Reset };
  // Dealt out in turn by i % 8. As 100 = 12 * 8 + 4, the first four kinds get 13 clients and the
  // last four 12. The kinds sure of an answer are Garbage and CutOff with 13 each, NotUtf8 and
  // BadJson with 12 each, so 50 answers are expected.
  constexpr Kind KINDS[] = {Kind::Garbage, Kind::CutOff,  Kind::HugeHead, Kind::HugeBody,
                            Kind::NotUtf8, Kind::BadJson, Kind::Idle,     Kind::Reset};
  // These speak wrongly but whole, so each gets its 400 or 404 before the
  // listener closes; the others may see a reset.
  auto always_answered = [](Kind kind) {
    return kind == Kind::Garbage || kind == Kind::CutOff || kind == Kind::NotUtf8 || kind == Kind::BadJson;
  };
  // Atomic because the client threads add to it; expected_answers is changed by this thread alone.
  std::atomic<int> answered{0};
  int expected_answers = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    const Kind kind = KINDS[i % std::size(KINDS)];
    expected_answers += always_answered(kind) ? 1 : 0;
    // kind is copied because it ends with each turn of the loop. The other captures are
    // references, which hold since the threads are joined before those variables go away.
    clients.emplace_back([&, kind] {
      // A long limit, because a client may have to wait while the idle connections before it run
      // out their time.
      Client client(attempt.port, 60s);
      if (!client.connected()) return;
      switch (kind) {
        case Kind::Garbage:
          client.send("\x16\x03\x01 not http at all\r\n\r\n");
          break;
        case Kind::CutOff:
          client.send("POST /auth HTTP/1.1\r\nContent-Length: 10");
          // Without this the listener would see a slow request rather than a cut-off one, and
          // would drop it only after the read timeout.
          client.finish_sending();
          break;
        case Kind::HugeHead:
          client.send(std::string(70'000, 'x'));
          break;
        case Kind::HugeBody:
          client.send("POST /auth HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100'000, '{'));
          break;
        case Kind::NotUtf8:
          // \xc3 opens a two-byte UTF-8 sequence, and \x28 cannot continue it.
          client.send("GET /\xc3\x28 HTTP/1.1\r\n\r\n");
          break;
        case Kind::BadJson:
          // Carries the state, so it is read, and fails there.
          client.send(post_request("application/json", "{\"state\":\"" + attempt.state + "\","));
          break;
        case Kind::Idle:
          break;
        case Kind::Reset:
          client.reset();
          // The socket is already closed, so there is no answer to read.
          return;
      }
      const int status = parse_answer(client.read_all()).status;
      if (always_answered(kind) && (status == 400 || status == 404)) ++answered;
    });
  }
  // After the joins no thread can add to the count, so it is final when compared.
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), expected_answers);
  EXPECT_TRUE(waiting(attempt));
  EXPECT_TRUE(calls().empty());

  EXPECT_EQ(post(attempt.port, "application/json", json_body(attempt.state, "k")).status, 200);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(ended());
}

TEST_F(ConnectTest, TheCallbackIsReadWhileMoreIdleAndSlowConnectionsThanItKeepsAreHeld) {
  ConnectOptions with = options();
  with.read_timeout = 60s;  // none of them is dropped for taking too long
  const Started attempt = start(std::move(with));

  // Keeps the clients alive, and with them their open connections, until the end of the test.
  // Destroying one early would free its place.
  std::vector<std::unique_ptr<Client>> held;
  // Goes 50 past the number of connections the listener keeps, so the later ones and the real
  // callback get in only if it makes room by letting others go.
  for (std::size_t i = 0; i < MAX_CONNECTIONS + 50; ++i) {
    held.push_back(std::make_unique<Client>(attempt.port, 1s));
    ASSERT_TRUE(held.back()->connected());
    // Every other one has begun a request it never finishes.
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->send("POST /auth HTTP/1.1\r\nContent-Le"));
    }
  }
  // talk() gives up after 15 s while the held connections may stay for 60 s, so a 200 means the
  // callback did not wait for them to time out.
  EXPECT_EQ(post(attempt.port, "application/json", json_body(attempt.state, "k")).status, 200);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(ended());
}

// The page may still be open after the deadline; were the port given up,
// another user could bind it and receive the key the page then posts.
TEST_F(ConnectTest, PastTheDeadlineThePortStaysOursAndALateCallbackGetsTheExpiredPage) {
  ConnectOptions with = options();
  with.deadline = 300ms;
  with.read_timeout = 60s;  // a body being waited for would hold the answer this long
  const Started attempt = start(std::move(with));
  // No request is sent here; the deadline alone has to end the attempt.
  ASSERT_TRUE(eventually([&] { return ended(); }));

  // The expired listener must not count as an attempt in progress, or this start would be refused.
  const Started next = start();
  EXPECT_TRUE(waiting(next));
  EXPECT_NE(next.state, attempt.state);
  // The old port is still bound, so the new listener cannot have been given the same one.
  EXPECT_NE(next.port, attempt.port);

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string in_body;
  };
  // After the deadline the right state no longer helps: any POST to /auth gets the expired page,
  // again and again. Preflights are still granted, as a browser would otherwise not send the post
  // and its user would not see that page.
  const Case cases[] = {
      {"the callback", post_request("application/json", json_body(attempt.state, "late")), 403,
       "<h1>Sign-in expired</h1>"},
      // The body is not waited for.
      {"a callback whose body never comes",
       "POST /auth HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"state\"", 403,
       "<p>This sign-in took too long and has ended. Start again from ShotHarbor.</p>"},
      {"a second callback", post_request("application/x-www-form-urlencoded", "state=" + attempt.state + "&apiKey=k"),
       403, "<h1>Sign-in expired</h1>"},
      {"the preflight", "OPTIONS /auth HTTP/1.1\r\n\r\n", 204, ""},
      {"anything else", "GET /auth HTTP/1.1\r\n\r\n", 404, "Not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = talk(attempt.port, c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.body.find(c.in_body), std::string::npos) << answer.body;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_TRUE(calls().empty());
  // The newer attempt is untouched and completes.
  EXPECT_TRUE(waiting(next));
  EXPECT_EQ(post(next.port, "application/json", json_body(next.state, "k")).status, 200);
  EXPECT_EQ(calls().size(), 1u);
  // A newer attempt that completes does not take the older listener's port away.
  EXPECT_EQ(talk(attempt.port, post_request("application/json", json_body(attempt.state, "late"))).status, 403);
}

// Each expired listener holds a descriptor and a port: a user who lets many
// sign-ins time out keeps only the newest few.
TEST_F(ConnectTest, OnlyTheNewestExpiredListenersKeepTheirPorts) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 20; ++i) {
    ConnectOptions with = options();
    with.deadline = 20ms;
    ports.push_back(start(std::move(with)).port);
    // The next start would be refused while this attempt is still active.
    ASSERT_TRUE(eventually([&] { return ended(); }));
  }
  // The ports were added in order of starting, so the tail of the vector is the newest ones.
  const std::vector<std::uint16_t> kept(ports.end() - KEPT_EXPIRED_LISTENERS, ports.end());
  for (const std::uint16_t port : kept) {
    SCOPED_TRACE(port);
    // The body has no state at all, yet an expired listener answers it with 403, which shows that
    // the port is still served.
    EXPECT_EQ(talk(port, post_request("application/json", "{}")).status, 403);
  }
  for (auto older = ports.begin(); older != ports.end() - KEPT_EXPIRED_LISTENERS; ++older) {
    if (std::ranges::find(kept, *older) != kept.end()) continue;  // bound again by a newer attempt
    EXPECT_TRUE(eventually([&] { return port_refuses(*older); })) << *older;
  }
}

// Some sandboxes refuse socket diagnostics: then no connection can be told
// ours, and Connect says so instead of waiting out the deadline.
TEST_F(ConnectTest, WhenTheSystemRefusesToTellWhoConnectsTheAttemptEndsWithTheCause) {
  // Shared because the options are copied: the copy used by start() and the one used by the second
  // attempt below must count down together.
  auto lookups_allowed = std::make_shared<std::atomic<int>>(1);  // the start's own check
  ConnectOptions with = options();
  with.peer_owner = [lookups_allowed](int fd) -> std::expected<std::optional<uid_t>, std::string> {
    // fetch_sub() returns the value before subtracting. The first lookup sees 1 and asks the
    // system; later ones see 0 or less and get the error.
    if (lookups_allowed->fetch_sub(1) > 0) return platform::local_tcp_peer_owner(fd);
    return std::unexpected(std::string("Operation not permitted (os error 1)"));
  };
  // Passed by copy, not moved, since the same options are used again below.
  const Started attempt = start(with);
  // The page's callback is closed unread, and the attempt ends at once.
  EXPECT_EQ(post(attempt.port, "application/json", json_body(attempt.state, "k")).status, 0);
  EXPECT_TRUE(eventually([&] { return ended(); }));
  EXPECT_TRUE(calls().empty());

  // The allowance is used up by now, so the check made by the start itself fails.
  auto again = open_connect_with_callback(app, with);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "Could not start connect listener: the system refuses to tell who connects to it "
            "(Operation not permitted (os error 1))");
  // Still just the page of the first attempt: the check comes before a page is opened, so the user
  // is not sent to a sign-in that cannot finish.
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_TRUE(ended());
}

TEST_F(ConnectTest, TheDeadlineStaysArmedWhileAnIdleConnectionIsServed) {
  ConnectOptions with = options();
  // Far shorter than the read timeout below, so if reading from the idle connection held up the
  // deadline, the wait for ended() would run out.
  with.deadline = 500ms;
  with.read_timeout = 60s;
  const Started attempt = start(std::move(with));
  Client idle(attempt.port, 30s);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(eventually([&] { return ended(); }, 20s));
  // The listener dropped the connection it was serving.
  EXPECT_EQ(idle.read_all(), "");
}

TEST_F(ConnectTest, CompletesAtMostOnceWhenValidCallbacksRace) {
  persist_delay = 300ms;  // widens the window in which the others arrive
  const Started attempt = start();
  const std::string link = "shotharbor://connect?state=" + attempt.state + "&api_key=from-link";

  // Sized before the threads start. Each racer writes its own element, so no lock is needed.
  std::vector<HttpAnswer> answers(2);
  std::vector<std::thread> racers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    racers.emplace_back([&, i] {
      answers[i] = post(attempt.port, "application/json", json_body(attempt.state, "from-post-" + std::to_string(i)));
    });
  }
  // The result says that the link is a sign-in link, not that it completed the sign-in, so it is
  // true for both links whoever wins.
  EXPECT_TRUE(handle_connect_deeplink(app, link));
  EXPECT_TRUE(handle_connect_deeplink(app, link));
  for (auto& racer : racers) racer.join();

  // The winner marks the attempt over before it clears the flag, so once the
  // flag is clear no completion still waiting can store a key.
  ASSERT_TRUE(eventually([&] { return ended(); }));
  EXPECT_EQ(calls().size(), 1u);
  int successes = 0;
  for (const auto& answer : answers) successes += answer.status == 200 ? 1 : 0;
  // At most one, not exactly one: if a deep link wins, neither post gets a 200.
  EXPECT_LE(successes, 1);
}

TEST_F(ConnectTest, AStartWhileWaitingIsRefusedAndChangesNothing) {
  const Started attempt = start();
  auto second = open_connect_with_callback(app, options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ALREADY_IN_PROGRESS);
  // The refused start must not open a second page, whose state would belong to no attempt.
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_TRUE(waiting(attempt));
  EXPECT_EQ(post(attempt.port, "application/json", json_body(attempt.state, "k")).status, 200);
}

TEST_F(ConnectTest, AFailedStartLeavesNothingBehind) {
  // Fails while the page address is being built, so no page is opened.
  app.shared().app.lock()->web_base = "not a url";
  auto bad_base = open_connect_with_callback(app, options());
  ASSERT_FALSE(bad_base);
  EXPECT_FALSE(bad_base.error().empty());
  EXPECT_TRUE(ended());
  EXPECT_TRUE(opened().empty());

  app.shared().app.lock()->web_base = "https://web.example.com";
  // This failure comes later, when the attempt has already been set up, and ended() below shows
  // that it is undone.
  open_failure = "no browser to open it with";
  auto not_opened = open_connect_with_callback(app, options());
  ASSERT_FALSE(not_opened);
  EXPECT_EQ(not_opened.error(), "no browser to open it with");
  EXPECT_TRUE(ended());

  open_failure.reset();
  // A start is refused while an attempt is active, so success here shows that neither failure left
  // one behind.
  const Started attempt = start();
  EXPECT_TRUE(waiting(attempt));
}

// Storing the key waits for the service; meanwhile the listener still
// answers other connections, since the store runs off its strand.
TEST_F(ConnectTest, WhileAKeyIsStoredOtherConnectionsAreAnswered) {
  std::promise<void> release;
  persist_gate = release.get_future().share();
  const Started attempt = start();
  std::thread callback([&] { EXPECT_EQ(post(attempt.port, "text/plain", json_body(attempt.state, "k")).status, 200); });
  // persist records its call before waiting at the gate, so one call means that the key is being
  // stored right now.
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  EXPECT_EQ(talk(attempt.port, "OPTIONS /auth HTTP/1.1\r\n\r\n").status, 204);
  // The attempt counts as in progress until the store is done, so a second start would still be
  // refused here.
  EXPECT_TRUE(waiting(attempt)) << "answered only once the key was stored";
  release.set_value();
  callback.join();
  EXPECT_TRUE(eventually([&] { return ended(); }));
}

TEST_F(ConnectTest, AnEarlierAttemptEndingLeavesTheNewerOneAlone) {
  std::promise<void> release;
  persist_gate = release.get_future().share();
  const Started first = start();
  // The first attempt's completion is storing its key when the attempt is
  // cancelled and a second one starts; both it and its listener end after that.
  std::thread callback([&] { EXPECT_EQ(post(first.port, "text/plain", json_body(first.state, "k1")).status, 200); });
  // Makes sure the store has begun before the cancel; cancelling earlier would turn the post away
  // instead of overlapping with it.
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  // Frees the slot for a new attempt without waiting for the running store, which stays blocked
  // until the gate opens. Its client still gets a 200.
  cancel_active_connect();
  const Started second = start();
  release.set_value();
  callback.join();
  // A cancelled listener gives up its port, unlike one that expired. Waiting for that makes sure
  // the first attempt's cleanup has had its chance to disturb the second.
  ASSERT_TRUE(eventually([&] { return port_refuses(first.port); }));
  EXPECT_TRUE(waiting(second));
  EXPECT_EQ(post(second.port, "application/json", json_body(second.state, "k2")).status, 200);
  EXPECT_TRUE(ended());
}

// ---------------------------------------------------------------- deep link

TEST_F(ConnectTest, OnlyConnectLinksOfOurSchemeAreSignInLinks) {
  struct Case {
    const char* url;
    bool sign_in_link;
  };
  // The scheme is matched without regard to case, but "connect" must be in lower case and must
  // stand after the two slashes. A final slash, a query and a fragment are allowed.
  const Case cases[] = {
      {"shotharbor://connect?state=s&api_key=k", true},
      {"shotharbor://connect", true},
      {"SHOTHARBOR://connect/?state=s#top", true},
      {"shotharbor://Connect?state=s", false},
      {"shotharbor://other?state=s", false},
      {"shotharbor:connect?state=s", false},
      {"https://connect?state=s", false},
      {"file:///home/user/connect", false},
      {"/home/user/picture.png", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // No attempt waits: a sign-in link is logged and dropped.
    EXPECT_EQ(handle_connect_deeplink(app, c.url), c.sign_in_link);
  }
  EXPECT_TRUE(ended());
}

TEST_F(ConnectTest, ADeepLinkWithTheRightStateCompletesAndEndsTheListenerSilently) {
  const Started attempt = start();
  // Refused links leave the attempt waiting.
  for (const std::string& refused : std::vector<std::string>{
           "shotharbor://connect?state=wrong&api_key=k-wrong",
           "shotharbor://connect?state=" + attempt.state + "&api_key=+%20",
           "shotharbor://connect?state=" + attempt.state + "&api_key=k-evil&api_base=http%3A%2F%2Fevil.example",
           "shotharbor://connect?state=" + attempt.state + "&api_key=k-evil&webBase=javascript%3Aalert(1)",
       }) {
    SCOPED_TRACE(refused);
    // True even though the link is refused: it was recognised and used up, and the caller learns
    // nothing of the outcome.
    EXPECT_TRUE(handle_connect_deeplink(app, refused));
  }
  // The last two refused links had the right state and a key but a bad base, so this also shows
  // that one bad base rejects the whole link before anything is stored.
  ASSERT_TRUE(waiting(attempt));

  EXPECT_TRUE(handle_connect_deeplink(
      app, "shotharbor://connect?state=" + attempt.state + "&api_key=k-link&apiBase=https%3A%2F%2Fapi.example.com"));
  ASSERT_TRUE(eventually([&] { return ended(); }));
  const auto stored = calls();
  // One call in total, so none of the refused links reached persist.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, "k-link");
  EXPECT_EQ(stored[0].api_base, "https://api.example.com");
  // The link gave no web base, so the default is used, as it is for a post.
  EXPECT_EQ(stored[0].web_base, AppState::defaults().web_base);
  // Completion by link also has to stop the listener, though no request reached it.
  EXPECT_TRUE(eventually([&] { return port_refuses(attempt.port); }));
}

}  // namespace
}  // namespace shotharbor::connect_callback
