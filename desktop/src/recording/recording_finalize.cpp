#include "recording/recording_finalize.hpp"

#include "core/logging.hpp"
#include "platform/process.hpp"
#include "platform/screen_recorder.hpp"
#include "util/utf8.hpp"

#include <sys/stat.h>

#include <optional>
#include <thread>

namespace shotharbor::recording {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Post-processing has no time limit of its own; this only keeps a hung
// ffmpeg from holding a worker forever.
constexpr auto FFMPEG_RUN_LIMIT = std::chrono::hours(6);

// What changes while a file is written: ffmpeg's +faststart pass moves the
// data in place, so the size alone can stand still while it works.
std::optional<std::pair<std::uintmax_t, std::int64_t>> file_progress(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{static_cast<std::uintmax_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::optional<std::uintmax_t> size_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

void wait_for_capture_process_exit(platform::ChildProcess& recorder, const fs::path& watched,
                                   const FinishWaits& waits) {
  const auto started = Clock::now();
  auto last_growth = started;
  auto last_seen = watched.empty() ? std::nullopt : file_progress(watched);
  while (true) {
    auto state = recorder.try_wait();
    if (!state || state->has_value()) break;
    const auto now = Clock::now();
    if (!watched.empty()) {
      const auto seen = file_progress(watched);
      if (seen != last_seen) {
        last_seen = seen;
        last_growth = now;
      }
    }
    if (now - last_growth >= waits.stall_limit || now - started >= waits.hard_limit) break;
    std::this_thread::sleep_for(waits.poll);
  }
  // Ended already: reaps nothing more. Otherwise: stalled or unaskable.
  recorder.kill_and_wait();
}

bool wait_for_recording_file_ready(const fs::path& path, const ReadyWaits& waits) {
  const auto deadline = Clock::now() + waits.deadline;
  std::optional<std::uintmax_t> last;
  int stable = 0;
  while (Clock::now() < deadline) {
    const auto size = size_of(path);
    if (size && *size > 0) {
      if (last == size) {
        if (++stable >= 3) return true;
      } else {
        last = size;
        stable = 0;
      }
    }
    std::this_thread::sleep_for(waits.poll);
  }
  const auto size = size_of(path);
  return size && *size > 0;
}

bool run_ffmpeg(const std::string& ffmpeg, const std::vector<std::string>& args) {
  auto run = platform::run_process({ffmpeg, args}, {.timeout = FFMPEG_RUN_LIMIT});
  return run && run->success();
}

bool lists_audio_stream(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line.starts_with("Stream") && line.find("Audio:") != std::string_view::npos) return true;
  }
  return false;
}

bool media_has_audio_stream(const std::string& ffmpeg, const std::string& path) {
  auto run = platform::run_process({ffmpeg, {"-hide_banner", "-i", path}});
  return run && lists_audio_stream(run->stderr_data);
}

fs::path sibling_mp4(const fs::path& input, std::string_view suffix) {
  std::string stem = input.has_filename() ? input.stem().string() : std::string();
  if (stem.empty() || !utf8::is_valid(stem)) stem = "recording";
  return input.parent_path() / (stem + std::string(suffix) + ".mp4");
}

std::expected<std::string, std::string> remux_recording_for_web_playback(const std::string& ffmpeg,
                                                                         const std::string& input) {
  if (!size_of(input)) return std::unexpected("Recording file is missing");
  const std::string output = sibling_mp4(input, "-web").string();
  remove_quietly(output);
  const std::vector<std::string> verify{"-hide_banner", "-loglevel", "error", "-i", output, "-f", "null", "-"};
  if (run_ffmpeg(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-i", input, "-c", "copy", "-movflags",
                          "+faststart", output}) &&
      size_of(output) && run_ffmpeg(ffmpeg, verify)) {
    remove_quietly(input);
    return output;
  }
  remove_quietly(output);
  std::vector<std::string> encode{"-hide_banner", "-loglevel", "error", "-y",        "-i",   input,
                                  "-c:v",         "libx264",   "-preset", "veryfast", "-crf", "23",
                                  "-pix_fmt",     "yuv420p"};
  if (media_has_audio_stream(ffmpeg, input)) {
    encode.insert(encode.end(), {"-c:a", "aac", "-b:a", "160k"});
  } else {
    encode.push_back("-an");
  }
  encode.insert(encode.end(), {"-movflags", "+faststart", output});
  if (!run_ffmpeg(ffmpeg, encode)) {
    remove_quietly(output);
    return std::unexpected("Recording could not be prepared for playback. Try again or reinstall ffmpeg.");
  }
  if (size_of(output) && run_ffmpeg(ffmpeg, verify)) {
    remove_quietly(input);
    return output;
  }
  remove_quietly(output);
  return std::unexpected("Recording file is corrupt or incomplete. Record again with a longer clip.");
}

std::string playable_or_raw(const std::string& path, std::string_view module, std::string_view event) {
  const auto ffmpeg = platform::find_ffmpeg();
  if (!ffmpeg) return path;
  auto remuxed = remux_recording_for_web_playback(*ffmpeg, path);
  if (remuxed) return *remuxed;
  logging::warn(module, event, {{"path", path}, {"message", remuxed.error()}});
  return path;
}

}  // namespace shotharbor::recording
