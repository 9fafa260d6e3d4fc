#pragma once
// One HTTP request per call, blocking, safe from any thread. Each call uses a
// fresh connection, follows no redirect and trusts the system's CA store.
//
//   http::Request request{.method = "GET", .url = url, .headers = {{"Cache-Control", "no-cache"}}};
//   request.total_timeout = std::chrono::seconds(15);
//   auto response = http::send(request);
//
// Header values never reach a log line: the API key travels in one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shotharbor::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A body read from a file while it is sent, so a large upload is never held
// in memory whole. The file is opened when the request starts.
struct FileBody {
  std::filesystem::path path;
};

// A body produced while it is sent, for bodies built from a file (a JSON text
// around the file's base64, say) that must not be held in memory whole.
// `size` is sent as Content-Length and must be exact.
struct StreamBody {
  std::uint64_t size = 0;
  // Writes up to `room` bytes into `buffer` and answers how many. Answering 0
  // before `size` bytes, or an error text, ends the request as a failure
  // whose message is that text.
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t room)> read;
  // Starts over from the first byte, should the body have to be sent again;
  // unset: it cannot be.
  std::function<bool()> rewind;
};

// No body, a body held in memory, one streamed from a file, or one produced
// while it is sent.
using Body = std::variant<std::monostate, std::string, FileBody, StreamBody>;

// Far above any answer we expect; protects us from one that never ends.
inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BODY = 16 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  Body body;
  // Unset: the library's own connect limit; no limit otherwise.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ends a request once fewer than `stall_bytes` bytes have moved, either
  // way, for this long: a line that stops is cut, a slow one never is. Sent
  // bytes count once the peer has acknowledged them, not when the kernel
  // takes them: its buffer can hold a slow line's whole upload.
  std::optional<std::chrono::seconds> stall_timeout;
  std::uint32_t stall_bytes = 1;
  // Once the whole request has reached the peer, its answer must arrive
  // whole within this long. While the status is awaited only this bound
  // counts (the peer may work a while before it answers); set, it also ends
  // an answer that trickles in for ever.
  std::optional<std::chrono::milliseconds> answer_timeout;
  // The most of an answer's body we take: a longer one fails the request
  // (kind Body) as soon as it passes the bound, never held whole.
  std::size_t max_response_body = DEFAULT_MAX_RESPONSE_BODY;
  // Covers connecting, sending and reading the whole answer.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Trusts the certificates of this hashed folder (see
  // hashed_certificate_folder) instead of the system's; for tests.
  std::optional<std::filesystem::path> trusted_certificates;
};

struct Response {
  std::uint16_t status = 0;
  // In the order received; names in lower case, values without surrounding
  // white space.
  std::vector<Header> headers;
  std::string body;

  // The first value of the header `name` (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  // The HTTP library itself could not set up a request.
  Client,
  // Refused before anything was sent: an unusable URL, method or header, or
  // a body file that cannot be opened.
  Builder,
  // No answer status arrived: name resolution, connection, TLS, protocol, or
  // a time-out before the status line.
  Transport,
  // The status and headers arrived, then reading the body failed (a time-out
  // included).
  Body,
};

// Why reading an answer's body failed (kind Body).
enum class BodyFailure {
  // Longer than max_response_body.
  TooLarge,
  // The connection ended (or broke) before the body was whole.
  CutOff,
  // A time-out: one of the request's bounds.
  Stalled,
};

// Which of the request's bounds ended it.
enum class Bound {
  None,
  // Connecting took longer than connect_timeout.
  Connect,
  // Fewer than stall_bytes moved in stall_timeout.
  Stall,
  // The answer did not arrive whole within answer_timeout.
  Answer,
  // The whole request took longer than total_timeout.
  Total,
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  // The library's description of the failure, never holding a header value.
  std::string message;
  // The answer's status when it arrived before the failure (kind Body).
  std::optional<std::uint16_t> status;
  // Kind Body: what went wrong with the body.
  BodyFailure body_failure = BodyFailure::CutOff;
  Bound bound = Bound::None;
};

std::expected<Response, Error> send(const Request& request);

// The standard reason phrase of `status` ("Not Found" for 404), or empty
// when the code has none.
std::string_view reason_phrase(std::uint16_t status);

// The status as shown to people: "404 Not Found", or "599 <unknown status
// code>" for a code without a standard phrase.
std::string status_text(std::uint16_t status);

// True when `name` may stand as a header name and `value` as its value; a
// control character (a line break above all) would let a value rewrite the
// request on the wire.
bool is_valid_header(std::string_view name, std::string_view value);

// `folder` when it holds certificates under OpenSSL's hashed names
// ("5ad8a5d6.0": the subject's hash, a dot, a number), so that a TLS
// handshake looks up only the certificates it needs; none otherwise. The
// system's folder is used that way when it is one; else each handshake reads
// the system's whole bundle file (some 140 certificates, parsed anew for
// every request and left behind in the heap).
std::optional<std::filesystem::path> hashed_certificate_folder(const std::filesystem::path& folder);

}  // namespace shotharbor::http
