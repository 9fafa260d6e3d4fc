#include "util/http_client.hpp"

#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace shotharbor::http {
namespace {

using test_support::Behaviour;
using test_support::HttpTestServer;
using test_support::ScriptedAnswer;
using test_support::TempDir;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpTestServer server;
};

TEST_F(HttpClientTest, AnswersStatusLowerCasedHeadersAndBody) {
  server.route("GET", "/items",
               ScriptedAnswer{.status = 200,
                              .body = R"({"ok":true})",
                              .headers = {{"Content-Type", "application/json; charset=utf-8"},
                                          {"Retry-After", "120"},
                                          {"X-Twice", "first"},
                                          {"X-Twice", "second"}}});

  auto response = send({.url = server.url("/items?limit=5"), .headers = {{"X-Client", "desktop"}}});

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response->header("RETRY-AFTER"), "120");
  EXPECT_EQ(response->header("x-twice"), "first");
  EXPECT_TRUE(std::any_of(response->headers.begin(), response->headers.end(),
                          [](const Header& h) { return h.name == "retry-after"; }));

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/items?limit=5");
  EXPECT_EQ(received[0].header("x-client"), "desktop");
  EXPECT_TRUE(received[0].body.empty());
  // No user agent of our own.
  EXPECT_FALSE(received[0].header("user-agent"));
}

TEST_F(HttpClientTest, BodiesArriveWholeWithTheirMethod) {
  std::string pattern = (std::filesystem::temp_directory_path() / "shotharbor-http-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  const auto big_file = folder / "upload.bin";
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  std::ofstream(big_file, std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));

  struct Case {
    std::string name;
    std::string method;
    Body body;
    std::vector<Header> headers;
    std::string expected_body;
    std::optional<std::string> expected_content_type;
  };
  const std::vector<Case> cases = {
      {"json post",
       "POST",
       std::string(R"({"a":1})"),
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       "application/json"},
      {"post without a body sends length 0", "POST", std::monostate{}, {}, "", std::nullopt},
      {"file streamed",
       "POST",
       FileBody{big_file},
       {{"Content-Type", "application/octet-stream"}},
       big,
       "application/octet-stream"},
      {"put with a string", "PUT", std::string("text"), {}, "text", std::nullopt},
      {"delete without a body", "DELETE", std::monostate{}, {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    server.route(c.method, "/upload", ScriptedAnswer::json(201, R"({"id":"x"})"));
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto response = send({.method = c.method, .url = server.url("/upload"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);

    auto received = server.requests();
    ASSERT_EQ(received.size(), i + 1);
    const auto& got = received.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_TRUE(got.body == c.expected_body) << "body of " << got.body.size() << " bytes";
    EXPECT_EQ(got.header("content-type"), c.expected_content_type);
    // Bodies go at once, never behind a 100-continue wait.
    EXPECT_FALSE(got.header("expect"));
    if (c.method != "DELETE") {
      EXPECT_EQ(got.header("content-length"), std::to_string(c.expected_body.size()));
    }
  }
  std::filesystem::remove_all(folder);
}

TEST_F(HttpClientTest, MissingBodyFileIsRefusedBeforeAnyRequest) {
  auto response = send({.method = "POST", .url = server.url("/upload"), .body = FileBody{"/nonexistent/shot.png"}});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Builder);
  EXPECT_NE(response.error().message.find("(os error 2)"), std::string::npos) << response.error().message;
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(HttpClientTest, RedirectIsAnsweredNotFollowed) {
  server.route("GET", "/old", ScriptedAnswer{.status = 302, .headers = {{"Location", "/new"}}});
  server.route("GET", "/new", ScriptedAnswer{.status = 200, .body = "moved here"});

  auto response = send({.url = server.url("/old")});

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("location"), "/new");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/old");
}

TEST_F(HttpClientTest, UnsafeHeadersAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    Header header;
  };
  const std::vector<Case> cases = {
      {"line feed in a key", {"Authorization", "Bearer sk_live_secret\nX-Injected: 1"}},
      {"carriage return", {"Authorization", "Bearer sk_live_secret\r"}},
      {"nul byte", {"Authorization", std::string("Bearer sk_live\0secret", 21)}},
      {"delete character", {"Authorization", "Bearer sk_live_secret\x7f"}},
      {"space in a name", {"X Bad", "v"}},
      {"colon in a name", {"X-Bad:", "v"}},
      {"empty name", {"", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = send({.url = server.url("/items"), .headers = {{"Accept", "*/*"}, c.header}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Builder);
    // The error never repeats the value: it may be a key.
    EXPECT_EQ(response.error().message.find("sk_live"), std::string::npos) << response.error().message;
  }
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, TabsAndEmptyValuesAreSentAsGiven) {
  server.route("GET", "/h", ScriptedAnswer{});
  auto response = send({.url = server.url("/h"), .headers = {{"X-Tabbed", "a\tb"}, {"X-Empty", ""}}});
  ASSERT_TRUE(response) << response.error().message;
  auto got = server.requests().at(0);
  EXPECT_EQ(got.header("x-tabbed"), "a\tb");
  EXPECT_EQ(got.header("x-empty"), "");
}

TEST_F(HttpClientTest, UnusableUrlsAreRefusedBeforeAnyRequest) {
  for (std::string url : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"), std::string("not a url"),
                          std::string(""), server.url("/a b"), server.url("/a\nb")}) {
    SCOPED_TRACE(url);
    auto response = send({.url = url});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Builder);
    EXPECT_FALSE(response.error().message.empty());
  }
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
  std::string url;
  {
    HttpTestServer closed;
    url = closed.url("/latest.json");
  }
  auto response = send({.url = url, .connect_timeout = std::chrono::seconds(5)});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Transport);
  EXPECT_FALSE(response.error().status);
  EXPECT_FALSE(response.error().message.empty());
}

// Whether a failure came before or after the status decides how callers
// report it, so each scripted failure is checked for its kind.
TEST_F(HttpClientTest, FailuresTellWhetherTheStatusArrived) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    Request limits;
    ErrorKind kind;
    std::optional<std::uint16_t> status;
    Bound bound;
  };
  const auto one_second = std::chrono::milliseconds(1000);
  const std::vector<Case> cases = {
      {"dropped before answering",
       {.behaviour = Behaviour::DropConnection},
       {},
       ErrorKind::Transport,
       std::nullopt,
       Bound::None},
      {"silent past the total time-out",
       {.behaviour = Behaviour::StallBeforeAnswer},
       {.total_timeout = one_second},
       ErrorKind::Transport,
       std::nullopt,
       Bound::Total},
      {"silent past the stall time-out",
       {.behaviour = Behaviour::StallBeforeAnswer},
       {.stall_timeout = std::chrono::seconds(1)},
       ErrorKind::Transport,
       std::nullopt,
       Bound::Stall},
      // While the status is awaited only the answer's bound counts.
      {"silent past the answer time-out",
       {.behaviour = Behaviour::StallBeforeAnswer},
       {.stall_timeout = std::chrono::seconds(1), .answer_timeout = 2 * one_second},
       ErrorKind::Transport,
       std::nullopt,
       Bound::Answer},
      {"body stalls after the headers",
       {.status = 200, .body = "{\"version\":", .behaviour = Behaviour::StallAfterHeaders},
       {.total_timeout = one_second},
       ErrorKind::Body,
       200,
       Bound::Total},
      {"dropped after the headers",
       {.status = 503, .body = "unavailable", .behaviour = Behaviour::DropAfterHeaders},
       {},
       ErrorKind::Body,
       503,
       Bound::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/fail", c.answer);
    Request request = c.limits;
    request.url = server.url("/fail");
    auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, c.kind) << response.error().message;
    EXPECT_EQ(response.error().status, c.status);
    EXPECT_EQ(response.error().bound, c.bound) << response.error().message;
    EXPECT_FALSE(response.error().message.empty());
  }
}

TEST_F(HttpClientTest, ManyThreadsSendAtOnce) {
  server.route("GET", "/ping", ScriptedAnswer{.body = "pong", .delay = std::chrono::milliseconds(20)});
  constexpr int THREADS = 8;
  constexpr int EACH = 5;
  std::vector<std::future<int>> results;
  for (int t = 0; t < THREADS; ++t) {
    results.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < EACH; ++i) {
        auto response = send({.url = server.url("/ping"), .total_timeout = std::chrono::seconds(30)});
        ok += response && response->body == "pong" ? 1 : 0;
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& result : results) ok += result.get();
  EXPECT_EQ(ok, THREADS * EACH);
}

TEST_F(HttpClientTest, StreamedBodiesArriveWholeOrEndTheRequest) {
  server.route("POST", "/upload", ScriptedAnswer{.status = 200, .body = "ok"});
  // Produces "0123456789" repeated, up to `stop` bytes, then fails or runs dry.
  auto producer = [](std::uint64_t stop, std::optional<std::string> failure) {
    auto produced = std::make_shared<std::uint64_t>(0);
    return [=](char* out, std::size_t room) -> std::expected<std::size_t, std::string> {
      if (*produced == stop) {
        if (failure) return std::unexpected(*failure);
        return 0;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, stop - *produced));
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('0' + (*produced + i) % 10);
      *produced += n;
      return n;
    };
  };
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t stop;
    std::optional<std::string> failure;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"whole body", 300000, 300000, std::nullopt, std::nullopt},
      {"producer fails midway", 300000, 100000, "disk on fire", "disk on fire"},
      {"producer runs dry early", 300000, 100000, std::nullopt, "request body ended before its announced length"},
  };
  for (const Case& c : cases) {
    StreamBody body{.size = c.size, .read = producer(c.stop, c.failure)};
    auto response = send({.method = "POST", .url = server.url("/upload"), .body = body});
    if (!c.error) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().message;
      std::string expected;
      for (std::uint64_t i = 0; i < c.size; ++i) expected += static_cast<char>('0' + i % 10);
      EXPECT_TRUE(server.requests().back().body == expected) << c.name;
      EXPECT_EQ(server.requests().back().header("content-length"), std::to_string(c.size)) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().kind, ErrorKind::Transport) << c.name;
      EXPECT_EQ(response.error().message, *c.error) << c.name;
    }
  }
  // Only the whole body made a request the server could read.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  struct Case {
    std::uint16_t status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{200, "200 OK"},
                                         {404, "404 Not Found"},
                                         {426, "426 Upgrade Required"},
                                         {429, "429 Too Many Requests"},
                                         {500, "500 Internal Server Error"},
                                         {599, "599 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

TEST(HashedCertificateFolder, OnlyAFolderWithHashedNames) {
  struct Case {
    std::vector<std::string> files;
    bool hashed;
  };
  for (const auto& c : std::vector<Case>{{{}, false},
                                         {{"ca-certificates.crt", "ACCVRAIZ1.pem"}, false},
                                         {{"ACCVRAIZ1.pem", "3c6676aa.0"}, true},
                                         {{"3c6676aa.12"}, true},
                                         {{"3c6676aa.r0"}, false},  // a revocation list's name
                                         {{"3C6676AA.0"}, false},
                                         {{"3c6676a.0"}, false},
                                         {{"3c6676aa."}, false}}) {
    TempDir dir;
    for (const auto& name : c.files) std::ofstream(dir.path() / name) << "x";
    const auto found = hashed_certificate_folder(dir.path());
    EXPECT_EQ(found.has_value(), c.hashed) << ::testing::PrintToString(c.files);
    if (found) {
      EXPECT_EQ(*found, dir.path());
    }
  }
  EXPECT_FALSE(hashed_certificate_folder("/nonexistent/certs"));
}

// A TLS server on 127.0.0.1 (OpenSSL's own test server answering GET with a
// page) whose certificate a test CA signed, and two hashed folders: one that
// holds that CA, one that holds another.
class TlsServer {
 public:
  TlsServer() {
    const auto make = dir_.script("make.sh", R"(set -e
cd "$1"
key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
openssl req -x509 $key -keyout ca.key -out ca.pem -days 2 -subj "/CN=Test CA" 2>/dev/null
openssl req -x509 $key -keyout other.key -out other.pem -days 2 -subj "/CN=Other CA" 2>/dev/null
openssl req $key -keyout leaf.key -out leaf.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile leaf.ext 2>/dev/null
mkdir trusted untrusted
cp ca.pem trusted/ && openssl rehash trusted
cp other.pem untrusted/ && openssl rehash untrusted
openssl s_server -accept 127.0.0.1:0 -cert leaf.pem -key leaf.key -www >server.txt 2>&1 </dev/null &
echo $! >server.pid)");
    if (std::system((make.string() + " " + dir_.path().string()).c_str()) != 0) return;
    std::ifstream(dir_.path() / "server.pid") >> pid_;
    // It says "ACCEPT 127.0.0.1:<port>" once it listens.
    for (int tries = 0; tries < 500 && port_ == 0; ++tries) {
      std::ifstream output(dir_.path() / "server.txt");
      for (std::string line; std::getline(output, line);) {
        if (line.starts_with("ACCEPT 127.0.0.1:")) port_ = std::stoi(line.substr(17));
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TlsServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

  bool listening() const { return port_ != 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::filesystem::path trusted() const { return dir_.path() / "trusted"; }
  std::filesystem::path untrusted() const { return dir_.path() / "untrusted"; }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST(HttpsTrust, AHashedFolderIsTrustedAndNothingElse) {
  TlsServer server;
  ASSERT_TRUE(server.listening()) << "openssl s_server did not start";
  ASSERT_TRUE(hashed_certificate_folder(server.trusted()));

  auto answered = send({.url = server.url(), .total_timeout = std::chrono::seconds(10), .trusted_certificates = server.trusted()});
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->status, 200);

  // The same folder form, without the server's CA: refused at the handshake.
  auto refused =
      send({.url = server.url(), .total_timeout = std::chrono::seconds(10), .trusted_certificates = server.untrusted()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos) << refused.error().message;

  // And so is it by the system's certificates.
  auto unknown = send({.url = server.url(), .total_timeout = std::chrono::seconds(10)});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::Transport);
}

}  // namespace
}  // namespace shotharbor::http
