// How a run of the recognition tool ends, the same on every platform.

#include "platform/text_recognition.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

namespace shotharbor::platform {

namespace {

// Enough of what the tool said for a person to see why; tools print pages.
constexpr std::size_t REASON_LIMIT = 300;

// The tool's complaint on one line: its non-blank lines joined, cut short.
std::string reason_from(std::string_view stderr_data) {
  std::string reason;
  std::size_t start = 0;
  while (start < stderr_data.size()) {
    std::size_t end = stderr_data.find('\n', start);
    if (end == std::string_view::npos) end = stderr_data.size();
    std::string_view line = stderr_data.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t\r\f\v") - first + 1);
      if (!reason.empty()) reason += ' ';
      reason += line;
    }
    start = end + 1;
  }
  if (reason.size() > REASON_LIMIT) {
    // Cut on a character's first byte, so the text stays well-formed.
    std::size_t cut = REASON_LIMIT;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut) + "…";
  }
  return utf8::lossy(reason);
}

}  // namespace

std::expected<std::string, std::string> recognition_output(std::expected<ProcessResult, std::string> run) {
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->output_exceeded) return std::unexpected(std::string(TOO_MUCH_TEXT));
  if (run->timed_out) return std::unexpected(std::string(RECOGNITION_STUCK));
  if (run->success()) return std::move(run->stdout_data);
  if (std::string reason = reason_from(run->stderr_data); !reason.empty()) {
    return std::unexpected(fmt::format("Text recognition failed: {}", reason));
  }
  if (run->signal) return std::unexpected(fmt::format("Text recognition failed: ended by signal {}", *run->signal));
  return std::unexpected(fmt::format("Text recognition failed: exit status {}", run->exit_code.value_or(-1)));
}

}  // namespace shotharbor::platform
