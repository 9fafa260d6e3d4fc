#include "recording/recorder_end.hpp"

#include "platform/child_process.hpp"

#include <fmt/format.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>

namespace shotharbor::recording {

namespace fs = std::filesystem;

namespace {

// Less room than this on the recording's disk counts as full: a recorder
// cannot write a frame into it.
constexpr std::uintmax_t NO_ROOM_BYTES = 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool mentions(std::string_view errors, std::initializer_list<std::string_view> words) {
  const std::string text = lower(errors);
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

std::string clock_text(std::chrono::seconds recorded) {
  const auto total = std::max<std::int64_t>(0, recorded.count());
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

}  // namespace

std::string recorder_end_message(std::string_view errors, bool disk_full, std::chrono::seconds recorded, bool kept) {
  std::string cause;
  if (disk_full) {
    cause = "The disk is full";
  } else if (mentions(errors, {"x server", "xcb", "display"})) {
    cause = "The display was lost";
  } else if (mentions(errors, {"pulse", "sound server"})) {
    cause = "The sound server was lost";
  } else if (auto line = platform::first_nonblank_line(errors)) {
    cause = fmt::format("The recorder stopped ({})", *line);
  } else {
    cause = "The recorder stopped";
  }
  return kept ? fmt::format("{}: the recording stopped at {} and was kept", cause, clock_text(recorded))
              : fmt::format("{}: the recording stopped at {} and nothing was kept", cause, clock_text(recorded));
}

bool disk_full_for(const fs::path& file, std::string_view errors) {
  if (mentions(errors, {"no space left on device", "disk quota exceeded"})) return true;
  if (file.empty()) return false;
  struct statvfs disk {};
  if (::statvfs(file.parent_path().c_str(), &disk) != 0) return false;
  return static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize < NO_ROOM_BYTES;
}

}  // namespace shotharbor::recording
