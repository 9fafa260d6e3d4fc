// What the log shows outside the program: lines redacted, the main log's
// last lines, and the web UI's errors.

#include "core/log_common.hpp"
#include "core/logging.hpp"

#include "platform/paths.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

namespace shotharbor::logging {

using detail::ifind;
using detail::is_continuation;
using detail::MODULE;

namespace {

constexpr std::string_view REDACTED = "[REDACTED]";
constexpr std::size_t REDACT_WINDOW = 32;
// Every occurrence of each is redacted: one line can carry a header and a
// JSON body, and the page's own field is spelled apiKey.
constexpr std::string_view MARKERS[] = {"Bearer ", "api_key", "authorization", "apiKey"};
// Recent lines are taken from the end of the log, which is never rotated.
constexpr std::size_t TAIL_CHUNK = 256 * 1024;

}  // namespace

std::string redact_line(std::string_view line, std::optional<std::string_view> home) {
  std::string text(line);
  if (home && !home->empty() && utf8::is_valid(*home)) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(*home, from)) != std::string::npos; from = at + home->size()) {
      replaced.append(text, from, at - from);
      replaced += '~';
    }
    replaced.append(text, from);
    text = std::move(replaced);
  }
  for (std::string_view marker : MARKERS) {
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t at = ifind(std::string_view(text).substr(from), marker);
      if (at == std::string_view::npos) break;
      const std::size_t start = from + at + marker.size();
      if (start >= text.size()) break;
      std::size_t end = std::min(start + REDACT_WINDOW, text.size());
      // Never cut a character in two: stop before one that straddles the window.
      while (end > start && end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) --end;
      text.replace(start, end - start, REDACTED);
      from = start + REDACTED.size();
    }
  }
  return text;
}

std::string redact_line(std::string_view line) {
  const auto home = platform::paths::home_dir();
  if (!home) return redact_line(line, std::nullopt);
  const std::string home_text = home->string();
  return redact_line(line, std::string_view(home_text));
}

namespace {

// The end of the file holding at least `count` whole lines (or the whole file),
// read in chunks from the back so a long log costs no more than its tail.
std::string read_tail_lines(const std::filesystem::path& log_file, std::size_t count) {
  std::ifstream in(log_file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string tail;
  std::streamoff offset = size;
  while (offset > 0) {
    const std::streamoff chunk = std::min<std::streamoff>(TAIL_CHUNK, offset);
    offset -= chunk;
    std::string block(static_cast<std::size_t>(chunk), '\0');
    in.seekg(offset);
    if (!in.read(block.data(), chunk)) return {};
    tail.insert(0, block);
    // count lines plus the break before the first of them
    if (static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) > count) break;
  }
  if (offset > 0) {
    // Drop the partial line the window starts in.
    tail.erase(0, tail.find('\n') + 1);
  }
  return tail;
}

}  // namespace

std::string recent_log_lines(const std::filesystem::path& log_file, std::size_t count) {
  if (count == 0) return {};
  const std::string content = utf8::lossy(read_tail_lines(log_file, count));

  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  const auto home = platform::paths::home_dir();
  const std::string home_text = home ? home->string() : std::string();
  const std::optional<std::string_view> home_arg = home ? std::optional<std::string_view>(home_text) : std::nullopt;

  std::string out;
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += redact_line(lines[i], home_arg);
  }
  return out;
}

std::string recent_log_lines(std::size_t count) { return recent_log_lines(LOG_DIR.get() / MAIN_LOG_NAME, count); }

void log_js_error(std::string_view message, std::optional<std::string_view> stack) {
  if (!enabled(Level::Error, MODULE)) return;
  std::vector<Field> fields;
  fields.emplace_back("source", "react");
  fields.emplace_back("message", redact_line(message));
  if (stack) fields.emplace_back("stack", redact_line(*stack));
  event(Level::Error, MODULE, "js error", fields);
}

}  // namespace shotharbor::logging
