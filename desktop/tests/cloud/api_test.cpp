/*
 * Calls the cloud client against a local test server with scripted answers and checks the request
 * as received, the decoded value, and the error's kind, log text and user text. A typical table
 * row sets a route, makes a call with the fixture's base URL and the test key, and then looks at
 * the server's records. Routing the same method and path again replaces the earlier answer, while
 * received requests keep adding up within a test, so counts are compared by row or with a number
 * taken before the call. The timeouts passed to each call keep stalled cases short.
 */
#include "cloud/api.hpp"

#include "build_config.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>

namespace shotharbor::api {
namespace {

using test_support::Behaviour;
using test_support::HttpTestServer;
using test_support::ReceivedRequest;
using test_support::ScriptedAnswer;
using test_support::TempDir;
using Json = nlohmann::json;

constexpr const char* KEY = "sk_live_1234567890";
// Short enough that a stalled server ends a test quickly.
const Timeouts FAST{
    .connect = std::chrono::seconds(5), .stall = std::chrono::seconds(1), .answer = std::chrono::seconds(2)};
// For answers of many megabytes, which take a while on a loaded machine.
const Timeouts ROOMY{
    .connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5), .answer = std::chrono::minutes(1)};

// Turns each four characters into three bytes and then cuts off what stood for padding. "UERGIQ=="
// gives 6 bytes, two of them padding, which leaves the 4 bytes of "PDF!". An empty text gives an
// empty result.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  // A negative length means the input was malformed. The marker text takes the place of the bytes,
  // so the caller's comparison fails with a readable value instead of the resize below working on
  // a negative number.
  if (length < 0) return "<not base64>";
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// The same size and seed give the same bytes on each run, because the standard fixes the sequence
// of std::mt19937; the cast keeps the low eight bits of each number. A failing size can therefore
// be repeated exactly.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::filesystem::path write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode keeps the bytes as they are, and the temporary stream is closed at the end of the
  // statement, so the file is complete before the path is handed on.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Writes the low byte of each unit first, so U+20AC becomes AC 20. It adds no byte-order mark; the
// caller puts FF FE in front itself.
std::string utf16le(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    out += static_cast<char>(unit & 0xff);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

// Built from the configured domain, so the expected texts follow the build's setting instead of
// repeating an address.
std::string billing_page() { return fmt::format("{}/billing", build::WEB_DOMAIN); }
std::string download_page() { return fmt::format("{}/download/desktop", build::WEB_DOMAIN); }

class ApiClientTest : public ::testing::Test {
 protected:
  // Must stay above base: members are initialised in the order of declaration, and base asks the
  // server for its URL.
  HttpTestServer server;
  std::string base = server.base_url();
};

// ---------------------------------------------------------------- status mapping

TEST_F(ApiClientTest, MapsEachAnswerToItsErrorAndBothRenderings) {
  const std::string blocked_html = "<html><body>Forbidden</body></html>";
  // log_text is compared with both to_string and fmt's formatting of the error, user_text with
  // user_message, so one row pins the wording for the log and for the user.
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    ApiErrorKind kind;
    std::string log_text;
    std::string user_text;
  };
  // The plan wording of a 403 is found anywhere in the message and in any case, so "explanation",
  // which contains "plan", also gives the plan-limit sentence. Where no usable error text can be
  // read (null, no body, a key given twice), the status code and its phrase take its place. For
  // text in other encodings, the byte E9 is read as é under the named charset, while the mark FF
  // FE overrides the header. A count of -1 in a 200 answer is a decoding failure, not a service
  // error.
  const std::vector<Case> cases = {
      {"401 ignores its body", ScriptedAnswer::json(401, R"({"error":"token revoked"})"), ApiErrorKind::Unauthorized,
       "Unauthorized \u2014 reconnect your account", "Session expired. Open Settings and reconnect your API key."},
      {"403 naming the plan", ScriptedAnswer::json(403, R"({"error":"Free Plan allows 50 items"})"),
       ApiErrorKind::Forbidden, "Forbidden: Free Plan allows 50 items",
       fmt::format("Plan limit reached: Free Plan allows 50 items. Upgrade at {}.", billing_page())},
      {"403 naming the tier in capitals", ScriptedAnswer::json(403, R"({"error":"UPGRADE YOUR TIER"})"),
       ApiErrorKind::Forbidden, "Forbidden: UPGRADE YOUR TIER",
       fmt::format("Plan limit reached: UPGRADE YOUR TIER. Upgrade at {}.", billing_page())},
      {"403 with plan inside a longer word", ScriptedAnswer::json(403, R"({"error":"No explanation given"})"),
       ApiErrorKind::Forbidden, "Forbidden: No explanation given",
       fmt::format("Plan limit reached: No explanation given. Upgrade at {}.", billing_page())},
      {"403 with another reason", ScriptedAnswer::json(403, R"({"error":"Blocked by policy"})"),
       ApiErrorKind::Forbidden, "Forbidden: Blocked by policy", "Request blocked: Blocked by policy"},
      {"403 with an HTML body",
       ScriptedAnswer{.status = 403, .body = blocked_html, .headers = {{"Content-Type", "text/html"}}},
       ApiErrorKind::Forbidden, "Forbidden: Forbidden", "Request blocked: Forbidden"},
      {"404 with error null", ScriptedAnswer::json(404, R"({"error":null})"), ApiErrorKind::Api,
       "API error: HTTP 404 Not Found", "HTTP 404 Not Found"},
      {"404 without a body", ScriptedAnswer{.status = 404}, ApiErrorKind::Api, "API error: HTTP 404 Not Found",
       "HTTP 404 Not Found"},
      {"500 with a message", ScriptedAnswer::json(500, R"({"error":"database down"})"), ApiErrorKind::Api,
       "API error: database down", "database down"},
      {"500 whose error is given twice", ScriptedAnswer::json(500, R"({"error":"a","error":"b"})"), ApiErrorKind::Api,
       "API error: HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {"599 has no standard phrase", ScriptedAnswer{.status = 599, .body = "x"}, ApiErrorKind::Api,
       "API error: HTTP 599 <unknown status code>", "HTTP 599 <unknown status code>"},
      {"a redirect is an API error",
       ScriptedAnswer{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}}, ApiErrorKind::Api,
       "API error: HTTP 302 Found", "HTTP 302 Found"},
      {"426 ignores its body", ScriptedAnswer::json(426, R"({"error":"too old"})"), ApiErrorKind::UpgradeRequired,
       "Upgrade required \u2014 download the latest ShotHarbor",
       fmt::format("This version is no longer supported. Download the latest app from {}.", download_page())},
      {"429 outside capabilities is 30 s whatever the header says",
       ScriptedAnswer{.status = 429, .headers = {{"Retry-After", "120"}}}, ApiErrorKind::RateLimited,
       "Rate limited \u2014 try again in 30 seconds", "Rate limited \u2014 try again in 30 seconds."},
      {"error body in the charset it names",
       ScriptedAnswer{.status = 400,
                      .body = "{\"error\":\"caf\xe9 ferm\xe9\"}",
                      .headers = {{"Content-Type", "application/json; charset=\"ISO-8859-1\""}}},
       ApiErrorKind::Api, "API error: caf\u00e9 ferm\u00e9", "caf\u00e9 ferm\u00e9"},
      {"a byte-order mark wins over the charset",
       ScriptedAnswer{.status = 400,
                      .body = "\xff\xfe" + utf16le(u"{\"error\":\"\u20ac\"}"),
                      .headers = {{"Content-Type", "application/json; charset=iso-8859-1"}}},
       ApiErrorKind::Api, "API error: \u20ac", "\u20ac"},
      {"malformed UTF-8 becomes U+FFFD", ScriptedAnswer::json(400, "{\"error\":\"bad \xff byte\"}"), ApiErrorKind::Api,
       "API error: bad \ufffd byte", "bad \ufffd byte"},
      {"success answer that is not the expected JSON", ScriptedAnswer::json(200, R"({"total_items":-1})"),
       ApiErrorKind::Request, "HTTP request failed: error decoding response body",
       "Network error: error decoding response body"},
  };
  // One read call serves for the whole table, as the mapping depends on the answer alone here. The
  // exception is the waiting time of a 429, which the capabilities call takes from the header and
  // which has its own test below.
  for (const Case& c : cases) {
    server.route("GET", "/api/v1/stats", c.answer);
    auto result = get_library_stats(base, KEY, FAST);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().to_string(), c.log_text) << c.name;
    EXPECT_EQ(fmt::format("{}", result.error()), c.log_text) << c.name;
    EXPECT_EQ(user_message(result.error()), c.user_text) << c.name;
  }
}

TEST_F(ApiClientTest, RequestFailuresNameTheirKind) {
  // A port nobody listens on: bind one, then let it go.
  std::string closed_base;
  {
    HttpTestServer gone;
    closed_base = gone.base_url();
    gone.stop();
  }
  // The status and headers arrive but the body does not, so the client holds a 200 with nothing
  // complete to decode.
  server.route("GET", "/api/v1/stats",
               ScriptedAnswer{.status = 200, .body = "{}", .behaviour = Behaviour::DropAfterHeaders});
  struct Case {
    const char* name;
    std::string api_base;
    std::string description;
  };
  // A base URL that cannot be used fails while the request is being built, so its text names no
  // address. The refused connection fails in sending and names the full URL, path included.
  const std::vector<Case> cases = {
      {"connection refused", closed_base, fmt::format("error sending request for url ({}/api/v1/stats)", closed_base)},
      {"base URL that does not parse", "not a url", "builder error"},
      {"base URL of another scheme", "ftp://127.0.0.1", "builder error"},
      {"success body cut short", base, "The service's answer was cut off"},
  };
  for (const Case& c : cases) {
    auto result = get_library_stats(c.api_base, KEY, FAST);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, ApiErrorKind::Request) << c.name;
    EXPECT_EQ(result.error().message, c.description) << c.name;
    EXPECT_EQ(user_message(result.error()), "Network error: " + c.description) << c.name;
    // None of these failures comes from one of the client's time limits, so the flag that marks
    // such a cut stays false.
    EXPECT_FALSE(result.error().cut_by_bound) << c.name;
  }
}

TEST_F(ApiClientTest, AnErrorStatusWhoseBodyIsCutShortStillMapsTheStatus) {
  // The connection breaks in the same way as for the 200 above, but here the status alone settles
  // the result: a 401 is mapped without using its body.
  server.route("GET", "/api/v1/stats",
               ScriptedAnswer{.status = 401, .body = "{}", .behaviour = Behaviour::DropAfterHeaders});
  auto result = get_library_stats(base, KEY, FAST);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiErrorKind::Unauthorized);
}

// Errors built through the factory functions go through the same two renderings as mapped answers.
// The plan check works on the message text, so "Plan" by itself is enough to select the upgrade
// sentence, and the waiting time is printed as given, 7 here and not the usual 30.
TEST(ApiErrorTest, ErrorsMadeByCallersRenderLikeTheServicesOwn) {
  EXPECT_EQ(ApiError::api("queue read failed: gone").to_string(), "API error: queue read failed: gone");
  EXPECT_EQ(user_message(ApiError::api("queue read failed: gone")), "queue read failed: gone");
  EXPECT_EQ(ApiError::rate_limited(7).to_string(), "Rate limited \u2014 try again in 7 seconds");
  EXPECT_EQ(user_message(ApiError::forbidden("Plan")),
            fmt::format("Plan limit reached: Plan. Upgrade at {}.", billing_page()));
}

// ---------------------------------------------------------------- retry-after

TEST_F(ApiClientTest, CapabilitiesTakeTheFirstUsableRetryAfter) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers headers;
    std::uint64_t seconds;
  };
  // A usable value is a whole decimal number that fits 64 bits, with at most one plus in front.
  // 18446744073709551615 is the largest such number and is kept; one more overflows and gives the
  // default of 30 seconds. Zero is a valid value and is not replaced by the default. Of two
  // headers the first counts, so 5 wins over 99.
  const std::vector<Case> cases = {
      {"plain number", {{"Retry-After", "120"}}, 120},
      {"header name in any case", {{"RETRY-AFTER", "45"}}, 45},
      {"leading plus", {{"Retry-After", "+120"}}, 120},
      {"zero", {{"Retry-After", "0"}}, 0},
      {"largest 64-bit number", {{"Retry-After", "18446744073709551615"}}, 18446744073709551615ULL},
      {"first of two headers", {{"Retry-After", "5"}, {"Retry-After", "99"}}, 5},
      {"no header", {}, 30},
      {"empty value", {{"Retry-After", ""}}, 30},
      {"HTTP date", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 30},
      {"negative", {{"Retry-After", "-5"}}, 30},
      {"fraction", {{"Retry-After", "1.5"}}, 30},
      {"overflow", {{"Retry-After", "18446744073709551616"}}, 30},
      {"two signs", {{"Retry-After", "++5"}}, 30},
      {"space inside", {{"Retry-After", "1 2"}}, 30},
      {"non-ASCII digits", {{"Retry-After", "\xef\xbc\x91"}}, 30},
  };
  for (const Case& c : cases) {
    server.route("GET", "/api/v1/capabilities",
                 ScriptedAnswer{.status = 429, .body = "slow down", .headers = c.headers});
    auto result = fetch_capabilities(base, KEY, FAST);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), ApiError::rate_limited(c.seconds)) << c.name;
  }
}

// ---------------------------------------------------------------- requests as sent

TEST_F(ApiClientTest, SendsEachRequestWithItsMethodPathHeadersAndBody) {
  TempDir folder;
  const auto file = write_file(folder.path() / "report.pdf", "PDF!");
  server.route("POST", "/api/v1/items", ScriptedAnswer::json(201, R"({"id":"new-item"})"));
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"new-item","url":"x"})"));
  server.route("GET", "/api/v1/capabilities", ScriptedAnswer::json(200, R"({})"));
  server.route("GET", "/api/v1/context", ScriptedAnswer::json(200, R"({"items":[]})"));
  server.route("GET", "/api/v1/stats", ScriptedAnswer::json(200, R"({})"));

  using Call = std::function<bool()>;
  // Gives creations the same shape as the other rows: a call without arguments that is true only
  // if it succeeded and returned "new-item". The function is copied into the closure it returns,
  // while the lambdas passed in refer to the test's locals, which outlive the calls.
  auto id_call = [](auto&& f) -> Call {
    return [f] {
      auto id = f();
      return id && *id == "new-item";
    };
  };
  struct Case {
    const char* name;
    Call call;
    std::string method;
    std::string target;
    // Exactly as sent; empty for no body.
    std::string body;
  };
  // Bodies are compared as raw text, so key order, escaping and the absence of spaces all count.
  // In the text item é stays as UTF-8, while the control character U+0001 is escaped. The file's
  // "PDF!" becomes UERGIQ== and the screenshot's "PNG" becomes UE5H. Recognised text that is empty
  // still sends content_text; only its absence leaves the key out.
  const std::vector<Case> cases = {
      {"link item has no content_text",
       id_call([&] { return create_link_item(base, KEY, "https://example.com/a?b=1", "Example", true, FAST); }), "POST",
       "/api/v1/items",
       R"({"type":"link","title":"Example","source_url":"https://example.com/a?b=1","is_private":true})"},
      {"text item has no source_url, text escaped as compact JSON",
       id_call([&] { return create_text_item(base, KEY, "line 1\nline \"2\" \u00e9/\u0001", "Note", false, FAST); }),
       "POST", "/api/v1/items",
       "{\"type\":\"text\",\"title\":\"Note\",\"content_text\":\"line 1\\nline \\\"2\\\" \u00e9/\\u0001\","
       "\"is_private\":false}"},
      {"file upload: source_url always null, no content_text", id_call([&] {
         return post_capture_file(base, KEY, "report.pdf", "application/pdf", FileContent{file}, "Quarterly", true,
                                  FAST);
       }),
       "POST", "/api/v1/capture-file",
       R"({"filename":"report.pdf","mime_type":"application/pdf","content_base64":"UERGIQ==","title":"Quarterly",)"
       R"("source_url":null,"is_private":true})"},
      {"screenshot with recognised text", id_call([&] {
         // No title is passed for a screenshot: it is made from the file name, so "shot.png"
         // becomes "shot".
         return upload_screenshot(base, KEY, std::string_view("PNG"), "shot.png", std::string("Hello"), false, FAST);
       }),
       "POST", "/api/v1/capture-file",
       R"({"filename":"shot.png","mime_type":"image/png","content_base64":"UE5H","title":"shot",)"
       R"("source_url":null,"content_text":"Hello","is_private":false})"},
      {"screenshot with empty recognised text keeps the key", id_call([&] {
         return upload_screenshot(base, KEY, std::string_view("PNG"), "shot.png", std::string(), false, FAST);
       }),
       "POST", "/api/v1/capture-file",
       R"({"filename":"shot.png","mime_type":"image/png","content_base64":"UE5H","title":"shot",)"
       R"("source_url":null,"content_text":"","is_private":false})"},
      {"screenshot without recognised text has no content_text", id_call([&] {
         return upload_screenshot(base, KEY, std::string_view("PNG"), "shot.png", std::nullopt, true, FAST);
       }),
       "POST", "/api/v1/capture-file",
       R"({"filename":"shot.png","mime_type":"image/png","content_base64":"UE5H","title":"shot",)"
       R"("source_url":null,"is_private":true})"},
      {"capabilities", [&] { return fetch_capabilities(base, KEY, FAST).has_value(); }, "GET", "/api/v1/capabilities",
       ""},
      {"recent items with the limit in decimal", [&] { return get_recent_items(base, KEY, 20, FAST).has_value(); },
       "GET", "/api/v1/context?limit=20", ""},
      {"statistics", [&] { return get_library_stats(base, KEY, FAST).has_value(); }, "GET", "/api/v1/stats", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(c.call()) << c.name;
    auto requests = server.requests();
    // Row i must leave exactly i + 1 requests, so a repeated or additional request fails here even
    // when the call itself returns the right value.
    ASSERT_EQ(requests.size(), i + 1) << c.name;
    const ReceivedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, c.method) << c.name;
    EXPECT_EQ(sent.target, c.target) << c.name;
    EXPECT_EQ(sent.body, c.body) << c.name;
    EXPECT_EQ(sent.header("authorization"), fmt::format("Bearer {}", KEY)) << c.name;
    // No user agent is sent at all, so a default one added by the HTTP library would show up here.
    EXPECT_FALSE(sent.header("user-agent")) << c.name;
    if (c.method == "POST") {
      EXPECT_EQ(sent.header("content-type"), "application/json") << c.name;
      // The length is counted in bytes, not characters: the é in the text item counts as two.
      EXPECT_EQ(sent.header("content-length"), std::to_string(c.body.size())) << c.name;
    } else {
      EXPECT_FALSE(sent.header("content-type")) << c.name;
    }
  }
}

TEST_F(ApiClientTest, UsesTheBaseUrlAsStored) {
  // The base URL is joined with the path without trimming, so a stored trailing slash gives two in
  // the request. The route has to be scripted with both to match.
  server.route("GET", "//api/v1/capabilities", ScriptedAnswer::json(200, R"({"tier":"pro"})"));
  auto result = fetch_capabilities(base + "/", KEY, FAST);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(server.requests().at(0).target, "//api/v1/capabilities");
}

TEST_F(ApiClientTest, TitlesAndMimeTypesOfUploads) {
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"x"})"));
  enum class Kind { File, Screenshot, Video };
  struct Case {
    Kind kind;
    std::string filename;
    std::string title;
    std::string mime_type;
  };
  // A file's title loses its last extension and has underscores and hyphens turned into spaces, so
  // "my_notes-v2.final.pdf" becomes "my notes v2.final"; "notes" and ".bashrc" give an empty one.
  // Screenshots and videos replace only hyphens and drop the extension only in lower case, so
  // "shot.PNG" stays whole. The video type looks at the name without regard to case: "clip.Mp4" is
  // video/mp4, and names without that ending are sent as video/quicktime.
  const std::vector<Case> cases = {
      {Kind::File, "notes", "", "text/plain"},
      {Kind::File, ".bashrc", "", "text/plain"},
      {Kind::File, "a.b.c", "a.b", "text/plain"},
      {Kind::File, "my_notes-v2.final.pdf", "my notes v2.final", "text/plain"},
      {Kind::Screenshot, "desktop-capture-1718000000000.png", "desktop capture 1718000000000", "image/png"},
      {Kind::Screenshot, "my_shot-1.png", "my_shot 1", "image/png"},
      {Kind::Screenshot, "shot.PNG", "shot.PNG", "image/png"},
      {Kind::Video, "screen-recording-1.mov", "screen recording 1", "video/quicktime"},
      {Kind::Video, "clip_a.mp4", "clip_a", "video/mp4"},
      {Kind::Video, "CLIP.MP4", "CLIP.MP4", "video/mp4"},
      {Kind::Video, "clip.Mp4", "clip.Mp4", "video/mp4"},
      {Kind::Video, "recording", "recording", "video/quicktime"},
      {Kind::Video, "", "", "video/quicktime"},
  };
  for (const Case& c : cases) {
    const std::string_view bytes = "data";
    // A default-constructed expected holds an empty string, not an error, so the check after the
    // switch means something only because each kind assigns the variable.
    std::expected<std::string, ApiError> id;
    switch (c.kind) {
      case Kind::File:
        id = upload_file(base, KEY, c.filename, "text/plain", bytes, false, FAST);
        break;
      case Kind::Screenshot:
        id = upload_screenshot(base, KEY, bytes, c.filename, std::nullopt, false, FAST);
        break;
      case Kind::Video:
        id = upload_video(base, KEY, c.filename, bytes, false, FAST);
        break;
    }
    ASSERT_TRUE(id) << c.filename << ": " << id.error().to_string();
    const Json body = Json::parse(server.requests().back().body);
    EXPECT_EQ(body["filename"], c.filename);
    EXPECT_EQ(body["title"], c.title) << c.filename;
    EXPECT_EQ(body["mime_type"], c.mime_type) << c.filename;
  }
}

// ---------------------------------------------------------------- answers

// A 2xx status says the service has the item, whatever comes with it: a
// proxy's page, nothing, JSON of another shape. Sent again, it would be
// stored twice. Reads need their answer and still fail without one.
TEST_F(ApiClientTest, ACreationOrDeletionAnswered2xxIsDoneWhateverItsBody) {
  const std::string html = "<!doctype html><html><body><h1>Welcome to the proxy</h1></body></html>";
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    // Whether a read gets nothing it can use from it.
    bool unreadable;
  };
  // The two rows marked false are valid JSON objects, which a read could accept by filling in
  // defaults, so only creations and the deletion are checked with them. In the last row an id can
  // be seen, but the text after it makes the whole answer invalid and the id is not used.
  const std::vector<Case> cases = {
      {"an HTML page", {.status = 200, .body = html, .headers = {{"Content-Type", "text/html; charset=utf-8"}}}, true},
      {"an empty body", {.status = 200}, true},
      {"no content", {.status = 204}, true},
      {"JSON without an id", ScriptedAnswer::json(201, "{}"), false},
      {"JSON whose id is no text", ScriptedAnswer::json(201, R"({"id":7})"), false},
      {"JSON followed by more", ScriptedAnswer::json(201, R"({"id":"a"} trailing)"), true},
  };
  TempDir folder;
  const auto file = write_file(folder.path() / "notes.txt", "some notes");
  // Stored as calls without arguments, so that one loop can put both item creations and both kinds
  // of upload through each answer.
  const std::vector<std::pair<const char*, std::function<std::expected<std::string, ApiError>()>>> creations = {
      {"link", [&] { return create_link_item(base, KEY, "https://example.com", "Example", false, FAST); }},
      {"text", [&] { return create_text_item(base, KEY, "remember", "Note", false, FAST); }},
      {"file", [&] { return upload_file(base, KEY, "notes.txt", "text/plain", FileContent{file}, false, FAST); }},
      {"screenshot", [&] { return upload_screenshot(base, KEY, std::string_view("png"), "s.png", {}, false, FAST); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", "/api/v1/items", c.answer);
    server.route("POST", "/api/v1/capture-file", c.answer);
    server.route("DELETE", "/api/v1/items/x", c.answer);
    server.route("GET", "/api/v1/stats", c.answer);
    server.route("GET", "/api/v1/context", c.answer);
    for (const auto& [kind, create] : creations) {
      // Counted around each call: a creation that took the odd answer for a failure and tried
      // again would add two requests instead of one.
      const std::size_t before = server.requests().size();
      auto id = create();
      ASSERT_TRUE(id) << kind << ": " << id.error().to_string();
      // An empty id means that the item is stored but its id could not be read. A caller must not
      // treat it as a failure or use it to address the item.
      EXPECT_EQ(*id, "") << kind;
      EXPECT_EQ(server.requests().size(), before + 1) << kind;
    }
    // The deletion follows the same rule as the creations: the 2xx status decides, and the body is
    // not needed.
    EXPECT_TRUE(delete_item(base, KEY, "x", FAST));

    if (!c.unreadable) continue;
    auto stats = get_library_stats(base, KEY, FAST);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), ApiError::request(std::string(DECODE_ERROR)));
    EXPECT_EQ(stats.error().to_string(), "HTTP request failed: error decoding response body");
    auto recent = get_recent_items(base, KEY, 5, FAST);
    ASSERT_FALSE(recent);
    EXPECT_EQ(recent.error(), ApiError::request(std::string(DECODE_ERROR)));
  }
}

TEST_F(ApiClientTest, RecentItemsAreEveryItemInTheServicesOrder) {
  // Three items come back although the call below asks for 2, and all three are returned: the
  // limit is passed to the service and not applied again to its answer. A missing or null title
  // becomes "Untitled", a missing type "file", and the unknown key "new" is ignored.
  server.route("GET", "/api/v1/context", ScriptedAnswer::json(200, R"({"items":[
                 {"id":"b","title":"Second","type":"link","created_at":"2024-05-02","content_text":"text","new":1},
                 {"id":"a"},
                 {"id":"c","title":null}]})"));
  auto items = get_recent_items(base, KEY, 2, FAST);
  ASSERT_TRUE(items) << items.error().to_string();
  const std::vector<HistoryItem> expected = {
      {"b", "Second", "link", "2024-05-02", std::nullopt, "text"},
      {"a", "Untitled", "file", "", std::nullopt, std::nullopt},
      {"c", "Untitled", "file", "", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*items, expected);

  // One item whose id is a number spoils the whole answer; the valid item before it is not
  // returned on its own.
  server.route("GET", "/api/v1/context", ScriptedAnswer::json(200, R"({"items":[{"id":"a"},{"id":1}]})"));
  auto bad = get_recent_items(base, KEY, 2, FAST);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiError::request("error decoding response body"));
}

TEST_F(ApiClientTest, StatisticsFillTheirDefaults) {
  server.route("GET", "/api/v1/stats", ScriptedAnswer::json(200, R"({"total_items":3,"by_type":{"link":3}})"));
  auto stats = get_library_stats(base, KEY, FAST);
  ASSERT_TRUE(stats) << stats.error().to_string();
  // A default-constructed value supplies the figures that the answer leaves out, so only the two
  // that were sent are set. The service's key "link" fills the field links.
  LibraryStats expected;
  expected.totalItems = 3;
  expected.byType.links = 3;
  EXPECT_EQ(*stats, expected);
  // Spells out the default limit, 1024 x 1024 x 1024. The comparison above takes it from the same
  // type on both sides and would not notice a change to it.
  EXPECT_EQ(stats->storageLimit, 1073741824u);
}

TEST_F(ApiClientTest, CapabilitiesAnswerIsDecoded) {
  server.route("GET", "/api/v1/capabilities",
               ScriptedAnswer::json(200, R"({"tier":"pro","capture":{"snap_page":true,"add_file":false}})"));
  auto capabilities = fetch_capabilities(base, KEY, FAST);
  ASSERT_TRUE(capabilities) << capabilities.error().to_string();
  EXPECT_EQ(capabilities->tier, "pro");
  // Capabilities missing from the answer stay empty, which keeps them distinct from add_file, sent
  // as false.
  EXPECT_EQ(capabilities->capture, (CaptureCapabilities{true, std::nullopt, false, std::nullopt}));
}

// ---------------------------------------------------------------- delete

TEST_F(ApiClientTest, DeleteSendsTheIdAsOnePathSegment) {
  server.route("DELETE", "/api/v1/items/abc-123", ScriptedAnswer{.status = 204});
  server.route("DELETE", "/api/v1/items/gone", ScriptedAnswer::json(404, R"({"error":"not found"})"));
  server.route("DELETE", "/api/v1/items/broken", ScriptedAnswer::json(500, R"({"error":"boom"})"));
  struct Case {
    std::string id;
    std::string target;
    std::optional<ApiError> error;
  };
  // A 404 counts as success, since the item is gone either way, while a 500 is reported. Ids are
  // percent-encoded to remain a single segment: the slash becomes %2F, and an id of just two dots
  // becomes %2E%2E, as it could otherwise be resolved as the parent folder. In "a b?c#d" an
  // unescaped ? or # would start a query or a fragment and shorten the id to "a b".
  const std::vector<Case> cases = {
      {"abc-123", "/api/v1/items/abc-123", std::nullopt},
      {"gone", "/api/v1/items/gone", std::nullopt},
      {"broken", "/api/v1/items/broken", ApiError::api("boom")},
      // Unrouted, so answered 404, which counts as deleted.
      {"../capabilities", "/api/v1/items/..%2Fcapabilities", std::nullopt},
      {"..", "/api/v1/items/%2E%2E", std::nullopt},
      {"a b?c#d", "/api/v1/items/a%20b%3Fc%23d", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = delete_item(base, KEY, c.id, FAST);
    EXPECT_EQ(result.has_value(), !c.error) << c.id;
    if (c.error && !result) {
      EXPECT_EQ(result.error().to_string(), c.error->to_string()) << c.id;
    }
    EXPECT_EQ(server.requests().back().method, "DELETE") << c.id;
    EXPECT_EQ(server.requests().back().target, c.target) << c.id;
  }
  // An empty id would leave a path that names the collection and no item, so the call fails before
  // connecting. Connections are compared instead of requests, so even an attempt that sent nothing
  // would be noticed.
  const std::size_t before = server.connection_count();
  auto empty = delete_item(base, KEY, "", FAST);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ApiErrorKind::Request);
  EXPECT_EQ(server.connection_count(), before);
}

// ---------------------------------------------------------------- safety

TEST_F(ApiClientTest, RedirectsAreNotFollowedAndTheKeyStaysHome) {
  // This second server would answer both calls with success. If the client followed a redirect,
  // the calls below would succeed instead of failing, and the connection count at the end would
  // not be zero.
  HttpTestServer elsewhere;
  elsewhere.route("GET", "/api/v1/capabilities", ScriptedAnswer::json(200, R"({})"));
  elsewhere.route("POST", "/api/v1/items", ScriptedAnswer::json(200, R"({"id":"x"})"));
  server.route("GET", "/api/v1/capabilities",
               ScriptedAnswer{.status = 301, .headers = {{"Location", elsewhere.url("/api/v1/capabilities")}}});
  server.route("POST", "/api/v1/items",
               ScriptedAnswer{.status = 307, .headers = {{"Location", elsewhere.url("/api/v1/items")}}});

  auto capabilities = fetch_capabilities(base, KEY, FAST);
  ASSERT_FALSE(capabilities);
  EXPECT_EQ(capabilities.error(), ApiError::api("HTTP 301 Moved Permanently"));
  // A 307 asks for the same method and body at the new address, so following it would carry the
  // note's text to the other server. It is returned as an ordinary API error instead.
  auto item = create_text_item(base, KEY, "secret text", "t", false, FAST);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), ApiError::api("HTTP 307 Temporary Redirect"));

  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(elsewhere.connection_count(), 0u);
}

TEST_F(ApiClientTest, AKeyThatWouldInjectHeadersIsRefusedBeforeAnyRequest) {
  TempDir folder;
  const auto file = write_file(folder.path() / "a.txt", "hello");
  // Each key contains a control character: a line feed, a carriage return, a NUL or a DEL. The one
  // with the NUL states its length of 7, because a plain C string would end after "sk".
  const std::vector<std::string> keys = {"sk_live\nX-Evil: 1", "sk_live\r", std::string("sk\0live", 7), "sk\x7flive"};
  for (const std::string& key : keys) {
    std::vector<std::expected<void, ApiError>> results;
    // The calls return different value types, so each result is reduced to success or its error
    // and one loop can check them all. emplace_back without arguments adds a success, which the
    // loop then rejects.
    auto done = [&](const auto& result) {
      if (result) {
        results.emplace_back();
      } else {
        results.push_back(std::unexpected(result.error()));
      }
    };
    done(fetch_capabilities(base, key, FAST));
    done(create_link_item(base, key, "https://example.com", "t", false, FAST));
    done(upload_file(base, key, "a.txt", "text/plain", FileContent{file}, false, FAST));
    done(delete_item(base, key, "id", FAST));
    for (const auto& result : results) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ApiError::request("builder error"));
      EXPECT_EQ(result.error().to_string(), "HTTP request failed: builder error");
      // Neither rendering may carry the key.
      EXPECT_EQ(result.error().cause.find(key), std::string::npos);
      // Also looks for the beginning of the key, since a cause that quoted only a part of it would
      // pass the search for the whole.
      EXPECT_EQ(result.error().cause.find("sk_live"), std::string::npos);
    }
  }
  // Counts connections over all keys and calls: the refusal comes before the client even opens
  // one.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(ApiClientTest, AStalledServerEndsAsARequestFailure) {
  // One route stays silent before its status, the other after its headers. The first ends as a
  // failure to send that names the URL; the second already has a 200, so it ends as a stalled
  // answer.
  server.route("GET", "/api/v1/stats", ScriptedAnswer{.behaviour = Behaviour::StallBeforeAnswer});
  server.route("GET", "/api/v1/capabilities",
               ScriptedAnswer{.status = 200, .body = "{}", .behaviour = Behaviour::StallAfterHeaders});
  auto stats = get_library_stats(base, KEY, FAST);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), ApiError::request(fmt::format("error sending request for url ({}/api/v1/stats)", base)));

  auto capabilities = fetch_capabilities(base, KEY, FAST);
  ASSERT_FALSE(capabilities);
  EXPECT_EQ(capabilities.error(), ApiError::request("The service's answer stalled"));
}

TEST_F(ApiClientTest, AnswersPastTheirBoundFailAsSoonAsTheyPassIt) {
  // Far more than the bound, never held: each request fails once 16 MiB
  // have arrived, a success as a body error, an error status as itself.
  constexpr std::uint64_t FLOOD = 256ull * 1024 * 1024;
  server.route("GET", "/api/v1/stats", ScriptedAnswer{.status = 200, .behaviour = Behaviour::Flood, .flood_bytes = FLOOD});
  server.route("GET", "/api/v1/capabilities",
               ScriptedAnswer{.status = 500, .behaviour = Behaviour::Flood, .flood_bytes = FLOOD});
  const auto started = std::chrono::steady_clock::now();
  auto stats = get_library_stats(base, KEY, ROOMY);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), ApiError::request("The service's answer was too large"));
  // The message carries the plain wording and the cause carries the exact limit, so both are
  // checked separately.
  EXPECT_EQ(stats.error().cause, fmt::format("the answer is larger than {} bytes", MAX_ANSWER_BYTES));
  auto capabilities = fetch_capabilities(base, KEY, ROOMY);
  ASSERT_FALSE(capabilities);
  // For an error status the oversized body is dropped and the status phrase is used, so the size
  // problem does not hide the 500.
  EXPECT_EQ(capabilities.error(), ApiError::api("HTTP 500 Internal Server Error"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // Just under the bound is an answer like any other.
  server.route("GET", "/api/v1/context",
               ScriptedAnswer::json(200, R"({"items":[],"pad":")" + std::string(MAX_ANSWER_BYTES - 100, 'x') + R"("})"));
  // The JSON around the padding is 21 bytes long, so the whole body is 79 bytes below the limit.
  // The unknown key "pad" is ignored and the empty list is a valid answer.
  EXPECT_TRUE(api::get_recent_items(base, KEY, 5, ROOMY));
}

// A 2xx status means the service has the request: an item it answered for
// exists even when the rest of the answer is lost, and sending it again would
// store it twice. What the answer was needed for fails with what went wrong.
TEST_F(ApiClientTest, ABrokenSuccessAnswerSaysHowAndItsItemCountsAsStored) {
  const std::string body = R"({"id":"new"})";
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    Timeouts timeouts;
    std::string_view text;
  };
  // The flood of 1 << 26 bytes is 64 MiB, four times the 16 MiB limit. The trickle is 6012 bytes
  // long, which at 200 a second would take about 30 seconds, against an answer bound of 2. Its
  // stall bound of 60 seconds is set too high to be what ends it.
  const std::vector<Case> cases = {
      {"cut off", {.status = 201, .body = body, .behaviour = Behaviour::DropAfterHeaders}, FAST, ANSWER_CUT_OFF},
      {"stalled", {.status = 201, .body = body, .behaviour = Behaviour::StallAfterHeaders}, FAST, ANSWER_STALLED},
      {"too large", {.status = 201, .behaviour = Behaviour::Flood, .flood_bytes = 1ull << 26}, ROOMY, ANSWER_TOO_LARGE},
      // Some 200 bytes a second keep moving, so no stall: the answer's own
      // bound ends it after two seconds.
      {"a trickle past the answer's bound",
       {.status = 201,
        .body = body + std::string(6000, ' '),
        .behaviour = Behaviour::Trickle,
        .trickle_interval = std::chrono::milliseconds(5)},
       {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(60), .answer = std::chrono::seconds(2)},
       ANSWER_STALLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/api/v1/stats", c.answer);
    server.route("POST", "/api/v1/items", c.answer);
    server.route("DELETE", "/api/v1/items/x", c.answer);
    const auto started = std::chrono::steady_clock::now();
    auto stats = get_library_stats(base, KEY, c.timeouts);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), ApiError::request(std::string(c.text)));
    // delivered tells a caller that the service had accepted the request, even though the error
    // kind is the one used for failures in sending.
    EXPECT_TRUE(stats.error().delivered);
    EXPECT_EQ(user_message(stats.error()), "Network error: " + std::string(c.text));
    // The result is compared with a string, which holds only for a success with an empty id; an
    // error would make it unequal.
    EXPECT_EQ(create_link_item(base, KEY, "https://example.com", "Example", false, c.timeouts), "");
    EXPECT_TRUE(delete_item(base, KEY, "x", c.timeouts));
    // Three calls are made in each row. A single trickled answer read to its end would use up this
    // time alone, so the limit shows that the bound cut each of them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

// What ends a request is a line that stops, never a slow one: an upload
// whose bytes keep moving runs as long as it needs, well past the answer's
// bound, and one whose line stops is cut by the stall bound.
TEST_F(ApiClientTest, AnUploadOverASlowLineArrivesAndAStuckOneIsCut) {
  using namespace std::chrono_literals;
  TempDir folder;
  // Some 210 KiB of base64 over 16 KiB/s: 13 s, three times the answer's
  // bound. Loopback's large segments make the line move in bursts up to a
  // second apart, hence a stall bound of a few seconds.
  const std::string bytes = random_bytes(160 * 1024, 7);
  const auto file = write_file(folder.path() / "slow.bin", bytes);
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(201, R"({"id":"slow"})"));
  // The answer bound counts from the moment the request has reached the server. The slow upload
  // may therefore take longer than its 4 seconds, as long as no pause lasts for the 3 seconds of
  // the stall bound.
  const Timeouts short_bounds{.connect = 5s, .stall = 3s, .answer = 4s};

  server.set_line({.bytes_per_second = 16 * 1024});
  auto id = upload_file(base, KEY, "slow.bin", "application/octet-stream", FileContent{file}, false, short_bounds);
  ASSERT_TRUE(id) << id.error().to_string() << " (" << id.error().cause << ")";
  EXPECT_EQ(*id, "slow");
  ASSERT_EQ(server.requests().size(), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print both buffers of 160 KiB.
  EXPECT_TRUE(base64_decode(Json::parse(server.requests()[0].body)["content_base64"].get<std::string>()) == bytes);

  // The same line, stopping after 16 KiB of the body.
  HttpTestServer stuck;
  stuck.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(201, R"({"id":"never"})"));
  // At this rate 16 KiB pass in about a second and then nothing moves, so the stall bound ends the
  // upload.
  stuck.set_line({.bytes_per_second = 16 * 1024, .stop_after = 16 * 1024});
  auto cut = upload_file(stuck.base_url(), KEY, "slow.bin", "application/octet-stream", FileContent{file}, false,
                         short_bounds);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(),
            ApiError::request(fmt::format("error sending request for url ({}/api/v1/capture-file)", stuck.base_url())));
  // A refused connection gives a message of the same form, so this flag and the cause are what
  // tell a cut by a time limit from other failures in sending.
  EXPECT_TRUE(cut.error().cut_by_bound);
  EXPECT_EQ(cut.error().cause, fmt::format("fewer than {} bytes moved in 3 s", STALL_BYTES));
  // The body did not arrive whole, so the server has recorded no request.
  EXPECT_TRUE(stuck.requests().empty());
}

TEST_F(ApiClientTest, AServiceThatNeverAnswersIsCutByTheAnswersBound) {
  server.route("POST", "/api/v1/items", ScriptedAnswer{.behaviour = Behaviour::StallBeforeAnswer});
  auto id = create_link_item(base, KEY, "https://example.com", "Example", false, FAST);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), ApiError::request(fmt::format("error sending request for url ({}/api/v1/items)", base)));
  EXPECT_TRUE(id.error().cut_by_bound);
  // The stall bound in FAST is one second, yet the cause names the two seconds of the answer
  // bound: the silence between the sent request and the start of the answer is not counted as a
  // stall.
  EXPECT_EQ(id.error().cause, "no whole answer within 2000 ms of the request reaching the server");
}

TEST_F(ApiClientTest, StreamedUploadBodiesAreByteExact) {
  TempDir folder;
  server.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"up"})"));
  // Around the piece size of the encoder and the padding cases.
  const std::size_t piece = 3 * 64 * 1024;
  const std::vector<std::size_t> sizes = {
      0, 1, 2, 3, 4, piece - 1, piece, piece + 1, 2 * piece + 2, 3 * 1024 * 1024 + 7};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    const std::string bytes = random_bytes(size, seed++);
    const auto file = write_file(folder.path() / fmt::format("f{}.bin", size), bytes);
    for (bool from_file : {true, false}) {
      // The same bytes go up twice, once read from the file and once from memory, so both sources
      // have to produce the same encoding. The view refers to bytes, which lives until the end of
      // the round.
      const UploadContent content =
          from_file ? UploadContent(FileContent{file}) : UploadContent(std::string_view(bytes));
      auto id = upload_file(base, KEY, "name \"quoted\".bin", "application/octet-stream", content, true, FAST);
      ASSERT_TRUE(id) << size << ": " << id.error().to_string();
      const ReceivedRequest sent = server.requests().back();
      EXPECT_EQ(sent.header("content-length"), std::to_string(sent.body.size()));
      const Json body = Json::parse(sent.body);
      std::vector<std::string> keys;
      for (const auto& [key, value] : body.items()) keys.push_back(key);
      const std::string encoded = body["content_base64"].get<std::string>();
      // The integer division rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
      // characters, and 0 bytes give none.
      EXPECT_EQ(encoded.size(), (size + 2) / 3 * 4) << size;
      EXPECT_TRUE(base64_decode(encoded) == bytes) << size << (from_file ? " from a file" : " from memory");
      // The quotation marks have to survive the escaping in a body that is streamed, both in the
      // name and in the title made from it, which loses only ".bin".
      EXPECT_EQ(body["filename"], "name \"quoted\".bin");
      EXPECT_EQ(body["title"], "name \"quoted\"");
      // Key order as sent: nlohmann sorts keys, so look at the text itself.
      const auto at = [&](std::string_view key) { return sent.body.find(fmt::format("\"{}\":", key)); };
      EXPECT_LT(at("filename"), at("mime_type"));
      EXPECT_LT(at("mime_type"), at("content_base64"));
      EXPECT_LT(at("content_base64"), at("title"));
      EXPECT_LT(at("title"), at("source_url"));
      EXPECT_LT(at("source_url"), at("is_private"));
      // Exactly the six keys checked above, so a plain file upload sends no content_text, not even
      // as null.
      EXPECT_EQ(body.size(), 6u);
    }
  }
}

TEST_F(ApiClientTest, AnUnreadableFileFailsBeforeAnythingIsSent) {
  TempDir folder;
  const auto fifo = folder.path() / "pipe";
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // does here. The call must therefore recognise the file type without waiting, or the test would
  // hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {folder.path() / "missing.bin", "file read failed: No such file or directory (os error 2)"},
      {folder.path(), "file read failed: not a regular file"},
      {fifo, "file read failed: not a regular file"},
  };
  for (const Case& c : cases) {
    auto id = upload_file(base, KEY, "x.bin", "application/octet-stream", FileContent{c.path}, false, FAST);
    ASSERT_FALSE(id) << c.path;
    // A file that cannot be read is reported as an API error with its own text, not as a request
    // failure, so it is not taken for a network problem.
    EXPECT_EQ(id.error(), ApiError::api(c.message)) << c.path;
  }
  // The file is examined before a connection is opened, so the server sees nothing of these three
  // uploads.
  EXPECT_EQ(server.connection_count(), 0u);
}

}  // namespace
}  // namespace shotharbor::api
