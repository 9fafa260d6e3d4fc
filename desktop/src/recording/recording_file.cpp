/*
 * Checks a finished recording by its metadata and, where possible, with ffprobe, and builds the
 * name it is uploaded under.
 */
#include "recording/recording_file.hpp"

#include "platform/process.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

namespace shotharbor::recording {

std::expected<api::FileContent, RecordingStage> read_recording_file(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a symbolic link is refused like a directory, even when it
  // points to a good file.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(RecordingStage::FileMissing);
  if (info.st_size == 0) return std::unexpected(RecordingStage::EmptyFile);
  return api::FileContent{path};
}

bool media_is_readable(const std::string& path) {
  const auto ffprobe = platform::find_program("ffprobe");
  // Without the tool nothing can be tested, so the file gets the benefit of the doubt.
  if (!ffprobe) return true;
  auto probe = platform::run_process(
      {ffprobe->string(), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}},
      {.timeout = std::chrono::minutes(2)});
  return probe && probe->success();
}

bool is_audio_path(std::string_view path) { return path.ends_with(".m4a"); }

// "/v/clip.mkv" at 1700000000000 ms gives "recording-1700000000000.mkv". A path ending in a bare
// dot, or an extension that is not valid UTF-8, falls back to "mov"; an audio name ignores the
// path.
std::string recording_upload_filename(const std::string& path, bool audio, std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (audio) return fmt::format("audio-{}.m4a", ms);
  std::string extension = std::filesystem::path(path).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (extension.empty() || !utf8::is_valid(extension)) extension = "mov";
  return fmt::format("recording-{}.{}", ms, extension);
}

}  // namespace shotharbor::recording
