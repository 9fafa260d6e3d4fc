#include "util/http_client.hpp"

#include "util/os_error.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace shotharbor::http {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// libcurl's global set-up is not safe to race with the first transfers.
bool global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

// Where libcurl's build looks certificates up by default, beside the bundle
// file it also reads whole.
constexpr const char* SYSTEM_CERTIFICATE_FOLDER = "/etc/ssl/certs";

const std::optional<std::filesystem::path>& system_certificate_folder() {
  static const std::optional<std::filesystem::path> folder = hashed_certificate_folder(SYSTEM_CERTIFICATE_FOLDER);
  return folder;
}

bool is_hashed_certificate_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + dot, hex) && std::all_of(name.begin() + dot + 1, name.end(), digit);
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// What the answer has delivered so far.
struct Received {
  std::uint16_t status = 0;
  bool headers_done = false;
  std::vector<Header> headers;
  std::string body;
  std::size_t max_body = DEFAULT_MAX_RESPONSE_BODY;
  bool body_too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // Trailers of a chunked body are not part of the answer's headers.
  if (received.headers_done) return total;

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer's headers are dropped.
    received.headers.clear();
    received.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned code = 0;
      bool digits = true;
      for (char c : line.substr(space + 1, 3)) {
        digits &= c >= '0' && c <= '9';
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
      if (digits) received.status = static_cast<std::uint16_t>(code);
    }
    return total;
  }
  if (line.empty()) {
    if (received.status >= 200) received.headers_done = true;
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !received.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& value = received.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  received.headers.push_back({std::move(name), std::string(trim_ows(line.substr(colon + 1)))});
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const size_t total = size * count;
  if (total > received.max_body - received.body.size()) {
    // Anything other than the full count ends the transfer.
    received.body_too_large = true;
    return 0;
  }
  received.body.append(data, total);
  return total;
}

// The request body as curl pulls it, from memory, an open file or a producer.
struct BodySource {
  const std::string* text = nullptr;
  std::size_t offset = 0;
  std::FILE* file = nullptr;
  const StreamBody* stream = nullptr;
  std::uint64_t produced = 0;
  // Why the producer stopped the transfer, reported instead of curl's text.
  std::string stream_error;
};

size_t on_stream_read(BodySource& source, char* buffer, size_t room) {
  const StreamBody& stream = *source.stream;
  if (source.produced >= stream.size) return 0;
  room = static_cast<size_t>(std::min<std::uint64_t>(room, stream.size - source.produced));
  auto n = stream.read(buffer, room);
  if (!n) {
    source.stream_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  // A short body would leave the server waiting for bytes announced in its
  // Content-Length; a long one would be cut mid-value.
  if (*n == 0 || *n > room) {
    source.stream_error = *n == 0 ? "request body ended before its announced length" : "request body producer overran";
    return CURL_READFUNC_ABORT;
  }
  source.produced += *n;
  return *n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& source = *static_cast<BodySource*>(user);
  const size_t room = size * count;
  if (source.stream != nullptr) return on_stream_read(source, buffer, room);
  if (source.file != nullptr) {
    size_t read = std::fread(buffer, 1, room, source.file);
    if (read == 0 && std::ferror(source.file)) return CURL_READFUNC_ABORT;
    return read;
  }
  const size_t left = source.text->size() - source.offset;
  const size_t n = std::min(room, left);
  std::memcpy(buffer, source.text->data() + source.offset, n);
  source.offset += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& source = *static_cast<BodySource*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (source.stream != nullptr) {
    // Only a restart from the first byte is possible.
    if (offset != 0 || !source.stream->rewind || !source.stream->rewind()) return CURL_SEEKFUNC_CANTSEEK;
    source.produced = 0;
    return CURL_SEEKFUNC_OK;
  }
  if (source.file != nullptr) {
    return fseeko(source.file, static_cast<off_t>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  if (static_cast<std::size_t>(offset) > source.text->size()) return CURL_SEEKFUNC_FAIL;
  source.offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Bytes written to a socket that its peer has not acknowledged yet: on a
// slow line most of what the kernel took is still waiting here.
curl_off_t unacknowledged(curl_socket_t fd) {
  int bytes = 0;
#if defined(__linux__)
  if (::ioctl(fd, SIOCOUTQ, &bytes) != 0) return 0;
#elif defined(__APPLE__)
  socklen_t length = sizeof bytes;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &bytes, &length) != 0) return 0;
#endif
  return std::max(bytes, 0);
}

using Clock = std::chrono::steady_clock;

// The stall and answer bounds, checked as libcurl reports progress (at
// least once a second, moving or not).
struct Watch {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  const Received* received = nullptr;
  curl_off_t body_size = 0;
  // The sockets libcurl has open; at most one carries the request.
  std::vector<curl_socket_t> sockets;
  bool connected = false;
  // When `mark_bytes` had moved; the stall clock runs from here.
  Clock::time_point mark_time;
  curl_off_t mark_bytes = 0;
  std::optional<Clock::time_point> delivered_at;
  Bound cut = Bound::None;
  std::string cut_text;

  curl_off_t unacknowledged_bytes() const {
    curl_off_t total = 0;
    for (curl_socket_t fd : sockets) total += unacknowledged(fd);
    return total;
  }
};

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& watch = *static_cast<Watch*>(user);
  int type = address->socktype;
#ifdef SOCK_CLOEXEC
  // Tools we start must not inherit a connection to the service.
  type |= SOCK_CLOEXEC;
#endif
  const curl_socket_t fd = ::socket(address->family, type, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  try {
    watch.sockets.push_back(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int on_close_socket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<Watch*>(user)->sockets;
  std::erase(sockets, fd);
  return ::close(fd);
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& watch = *static_cast<Watch*>(user);
  const Request& request = *watch.request;
  const auto now = Clock::now();
  if (!watch.connected) {
    // Connecting (TLS included) has the connect bound of its own.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(watch.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return 0;
    watch.connected = true;
    watch.mark_time = now;
  }
  const curl_off_t waiting = watch.unacknowledged_bytes();
  if (!watch.delivered_at && uploaded >= watch.body_size && waiting == 0) watch.delivered_at = now;
  if (request.answer_timeout && watch.delivered_at && now - *watch.delivered_at >= *request.answer_timeout) {
    watch.cut = Bound::Answer;
    watch.cut_text =
        fmt::format("no whole answer within {} ms of the request reaching the server", request.answer_timeout->count());
    return 1;
  }
  if (!request.stall_timeout) return 0;
  const curl_off_t moved = std::max<curl_off_t>(uploaded - waiting, 0) + downloaded;
  const bool thinking = request.answer_timeout && watch.delivered_at && !watch.received->headers_done;
  if (thinking ||
      moved - watch.mark_bytes >= static_cast<curl_off_t>(std::max<std::uint32_t>(request.stall_bytes, 1))) {
    watch.mark_time = now;
    watch.mark_bytes = moved;
    return 0;
  }
  if (now - watch.mark_time < *request.stall_timeout) return 0;
  watch.cut = Bound::Stall;
  watch.cut_text =
      fmt::format("fewer than {} bytes moved in {} s", request.stall_bytes, request.stall_timeout->count());
  return 1;
}

Error builder_error(std::string message) { return Error{ErrorKind::Builder, std::move(message), std::nullopt}; }

Error client_error(std::string message) { return Error{ErrorKind::Client, std::move(message), std::nullopt}; }

using util::os_error_text;

// Methods that always carry a body, so an absent one is sent as empty with
// Content-Length 0 rather than with no length at all.
bool method_expects_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> hashed_certificate_folder(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (is_hashed_certificate_name(it->path().filename().string())) return folder;
  }
  return std::nullopt;
}

bool is_valid_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::expected<Response, Error> send(const Request& request) {
  // Everything that could put the wrong bytes on the wire is refused before
  // a connection is made.
  if (!is_token(request.method)) return std::unexpected(builder_error("invalid HTTP method"));
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) return std::unexpected(builder_error("invalid header name"));
    // The value is never echoed: it may be a key.
    if (!is_valid_header(header.name, header.value)) {
      return std::unexpected(builder_error(fmt::format("invalid value for header \"{}\"", header.name)));
    }
  }
  if (!global_init()) return std::unexpected(client_error("HTTP library failed to initialise"));

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(client_error("out of memory"));
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(builder_error(fmt::format("invalid URL: {}", curl_url_strerror(rc))));
  }
  {
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
      return std::unexpected(builder_error("invalid URL: no scheme"));
    }
    std::string_view s(scheme);
    bool web = s == "http" || s == "https";
    std::string text(s);
    curl_free(scheme);
    if (!web) return std::unexpected(builder_error(fmt::format("unsupported URL scheme \"{}\"", text)));
  }

  BodySource source;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::optional<curl_off_t> body_size;
  static const std::string EMPTY;
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    source.text = text;
    body_size = static_cast<curl_off_t>(text->size());
  } else if (const auto* streamed = std::get_if<FileBody>(&request.body)) {
    file.reset(std::fopen(streamed->path.c_str(), "rbe"));
    if (!file) {
      return std::unexpected(
          builder_error(fmt::format("cannot open {}: {}", streamed->path.string(), os_error_text(errno))));
    }
    struct stat info {};
    if (fstat(fileno(file.get()), &info) != 0) return std::unexpected(builder_error(os_error_text(errno)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(builder_error("request body is not a regular file"));
    source.file = file.get();
    body_size = static_cast<curl_off_t>(info.st_size);
  } else if (const auto* produced = std::get_if<StreamBody>(&request.body)) {
    if (!produced->read) return std::unexpected(builder_error("streamed request body has no producer"));
    if (produced->size > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
      return std::unexpected(builder_error("streamed request body is too large"));
    }
    source.stream = produced;
    body_size = static_cast<curl_off_t>(produced->size);
  } else if (method_expects_body(request.method)) {
    source.text = &EMPTY;
    body_size = 0;
  }

  // Declared before the handle, which may use them until it is cleaned up.
  Received received;
  Watch watch;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> header_list;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(client_error("HTTP library failed to create a request"));
  CURL* h = easy.get();

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const auto& trusted = request.trusted_certificates ? request.trusted_certificates : system_certificate_folder();
  if (trusted) {
    // The folder alone, without the bundle file libcurl would read whole.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, trusted->c_str());
  }
  // Timers and name lookups must not use signals: this runs on many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  if (request.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  }
  received.max_body = request.max_response_body;
  watch.easy = h;
  watch.request = &request;
  watch.received = &received;
  watch.body_size = body_size.value_or(0);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &watch);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &watch);
  if (request.stall_timeout || request.answer_timeout) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }

  if (body_size) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, *body_size);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto append = [&](const std::string& line) -> bool {
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;
    if (head != header_list.get()) {
      header_list.release();
      header_list.reset(head);
    }
    return true;
  };
  bool appended = true;
  for (const auto& header : request.headers) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    appended &= append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // Send the body at once instead of waiting for a 100 Continue, and do not
  // let curl label a body as a form the caller never said it was.
  if (!has_header(request.headers, "Expect")) appended &= append("Expect:");
  if (body_size && !has_header(request.headers, "Content-Type")) appended &= append("Content-Type:");
  if (!appended) return std::unexpected(client_error("out of memory"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (!source.stream_error.empty()) message = std::move(source.stream_error);
    if (received.body_too_large) message = fmt::format("the answer is larger than {} bytes", received.max_body);
    Bound bound = Bound::None;
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.cut != Bound::None) {
      bound = watch.cut;
      message = std::move(watch.cut_text);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      bound = pretransfer > 0 || !request.connect_timeout ? Bound::Total : Bound::Connect;
    }
    if (received.headers_done) {
      const BodyFailure failure = received.body_too_large ? BodyFailure::TooLarge
                                  : bound != Bound::None  ? BodyFailure::Stalled
                                                          : BodyFailure::CutOff;
      return std::unexpected(Error{ErrorKind::Body, std::move(message), received.status, failure, bound});
    }
    return std::unexpected(Error{ErrorKind::Transport, std::move(message), std::nullopt, BodyFailure::CutOff, bound});
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<std::uint16_t>(status);
  response.headers = std::move(received.headers);
  response.body = std::move(received.body);
  return response;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string status_text(std::uint16_t status) {
  std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace shotharbor::http
