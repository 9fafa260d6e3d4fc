#pragma once
// How long a writer has gone without progress: a recorder finishing its file,
// a remux or watermark pass. Each is given up on only once it stops moving,
// never after a fixed time, since a long recording takes long to write.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

namespace shotharbor::recording {

// What changes while a file is written: its size or its modification time (a
// pass that moves data in place keeps the size). Nothing while it is absent.
inline std::optional<std::pair<std::uintmax_t, std::int64_t>> file_progress(const std::filesystem::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{static_cast<std::uintmax_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Takes a reading with `read` at each `still_for`; any change of reading is
// progress.
template <class Read>
class ProgressWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressWatch(Read read) : read_(std::move(read)), last_(read_()), moved_at_(Clock::now()) {}

  // How long the readings have stayed the same, as of `now`.
  Clock::duration still_for(Clock::time_point now = Clock::now()) {
    if (auto reading = read_(); reading != last_) {
      last_ = std::move(reading);
      moved_at_ = now;
    }
    return now - moved_at_;
  }

 private:
  Read read_;
  std::invoke_result_t<Read&> last_;
  Clock::time_point moved_at_;
};

// The watch of one file's progress.
inline auto watch_file(std::filesystem::path path) {
  return ProgressWatch([path = std::move(path)] { return file_progress(path); });
}

}  // namespace shotharbor::recording
