#include "core/log_common.hpp"

#include "core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace shotharbor::logging::detail {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void append_escaped_char(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      break;
  }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Markers are ASCII, so folding ASCII letters alone keeps byte offsets exact.
std::size_t ifind(std::string_view text, std::string_view marker) {
  if (marker.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + marker.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, marker.size()), marker)) return i;
  }
  return std::string_view::npos;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A record is one line, so line breaks inside a message are written escaped.
void append_message(std::string& out, std::string_view text) {
  for (char c : text) {
    if (is_control(c)) {
      append_escaped_char(out, c);
    } else {
      out += c;
    }
  }
}

void append_value(std::string& out, std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || is_control(c)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (is_control(c)) {
      append_escaped_char(out, c);
    } else {
      out += c;
    }
  }
  out += '"';
}

// "2024-05-01T12:00:00.123456Z" into `out` (at least 28 bytes). Plain
// arithmetic, no locale and no allocation, so the signal handler can use it.
std::size_t format_utc(char* out, const timespec& ts) {
  std::int64_t secs = ts.tv_sec;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  auto put = [&out](std::size_t pos, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[pos + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, year, 4);
  out[4] = '-';
  put(5, month, 2);
  out[7] = '-';
  put(8, day, 2);
  out[10] = 'T';
  put(11, rem / 3600, 2);
  out[13] = ':';
  put(14, (rem / 60) % 60, 2);
  out[16] = ':';
  put(17, rem % 60, 2);
  out[19] = '.';
  put(20, ts.tv_nsec / 1000, 6);
  out[26] = 'Z';
  out[27] = '\0';
  return 27;
}

std::string now_rfc3339() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char buf[32];
  return std::string(buf, format_utc(buf, ts));
}

// Signal-safe: write() in a loop; failures are passed over.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_cstr(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// Set when the log folder is there but is no folder of ours (a link, say):
// then no log file is opened through it. Read from the signal handler too.
std::atomic<bool> LOG_FOLDER_REFUSED{false};

int open_append(const char* path) {
  if (LOG_FOLDER_REFUSED.load()) {
    errno = EPERM;
    return -1;
  }
  return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Open, write, close: for the lines that must not wait behind the writer thread.
void append_direct(const std::string& path, std::string_view text) {
  const int fd = open_append(path.c_str());
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  ::close(fd);
}

std::string panic_log_path() { return (LOG_DIR.get() / PANIC_LOG_NAME).string(); }
std::string main_log_path() { return (LOG_DIR.get() / MAIN_LOG_NAME).string(); }

}  // namespace shotharbor::logging::detail
