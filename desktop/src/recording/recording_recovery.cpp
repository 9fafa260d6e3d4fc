#include "recording/recording_recovery.hpp"

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/state.hpp"
#include "platform/paths.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/recording_file.hpp"
#include "recording/recording_finalize.hpp"
#include "recording/recording_upload.hpp"
#include "util/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace shotharbor::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE = "recording_recovery";
constexpr std::string_view OUTSIDE = "Refusing to delete file outside temp directory";
constexpr std::string_view NOT_ORPHAN = "Not a ShotHarbor recording orphan";
constexpr std::string_view BUSY = "This recording is still in use";

bool is_busy(const std::string& path, const std::optional<std::string>& active, const std::set<std::string>& busy) {
  if (active && *active == path) return true;
  return std::any_of(busy.begin(), busy.end(), [&](const std::string& stem) { return path.starts_with(stem); });
}

// A regular file of ours, not a link.
std::optional<std::uint64_t> own_file_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// The checked path of a left-over the page names, or why it is refused.
std::expected<fs::path, std::string> checked_orphan(AppHandle& app, const std::string& text) {
  auto folder = platform::paths::temp_dir();
  if (!folder) return std::unexpected(std::string(OUTSIDE));
  const fs::path path(text);
  // Directly in the folder: exactly its components plus one file name.
  if (!path.is_absolute() || path.parent_path() != *folder || path.filename() == ".." || path.filename() == ".") {
    return std::unexpected(std::string(OUTSIDE));
  }
  if (!orphan_kind(path.filename().string())) return std::unexpected(std::string(NOT_ORPHAN));
  if (!own_file_size(path)) return std::unexpected(std::string(NOT_ORPHAN));
  const auto files = app.shared().recording_files.snapshot();
  if (is_busy(path.string(), files.active, files.processing)) return std::unexpected(std::string(BUSY));
  return path;
}

}  // namespace

nlohmann::ordered_json to_json(const RecordingOrphan& orphan) {
  return {{"path", orphan.path}, {"bytes", orphan.bytes}, {"kind", orphan.kind}};
}

std::optional<std::string> orphan_kind(std::string_view name) {
  if (!utf8::is_valid(name)) return std::nullopt;
  if (name.starts_with("shotharbor-recording-") && (name.ends_with(".mov") || name.ends_with(".mp4"))) return "video";
  if (name.starts_with("shotharbor-audio-") && name.ends_with(".m4a")) return "audio";
  return std::nullopt;
}

std::vector<RecordingOrphan> list_recording_orphans(const fs::path& folder, const std::optional<std::string>& active,
                                                    const std::set<std::string>& busy) {
  std::vector<RecordingOrphan> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto kind = orphan_kind(it->path().filename().string());
    if (!kind) continue;
    const std::string path = it->path().string();
    if (is_busy(path, active, busy)) continue;
    const auto size = own_file_size(it->path());
    if (!size || *size == 0) continue;
    found.push_back({path, *size, *kind});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  return found;
}

std::vector<RecordingOrphan> list_recording_orphans(AppHandle& app) {
  // The published copy: a stop may hold the recording state's lock for long.
  const auto files = app.shared().recording_files.snapshot();
  auto folder = platform::paths::temp_dir();
  if (!folder) return {};
  return list_recording_orphans(*folder, files.active, files.processing);
}

std::expected<void, std::string> discard_recording_orphan(AppHandle& app, const std::string& text) {
  auto path = checked_orphan(app, text);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

std::expected<std::string, std::string> recover_recording_orphan(AppHandle& app, const std::string& text) {
  auto path = checked_orphan(app, text);
  if (!path) return std::unexpected(path.error());
  std::string api_base, api_key;
  {
    auto account = app.shared().app.lock();
    if (!account->connected || !account->api_key) return std::unexpected("Not connected to ShotHarbor");
    api_base = account->api_base;
    api_key = *account->api_key;
  }
  const bool audio = is_audio_path(text);
  // Recovered recordings are made playable but never marked.
  const std::string current = audio ? text : playable_or_raw(text, MODULE, "orphan_remux_failed_using_raw");
  auto content = read_recording_file(current);
  if (!content) {
    return std::unexpected(content.error() == RecordingStage::EmptyFile ? "Recording file is empty"
                                                                        : "Recording file is missing");
  }
  RecordingUpload upload;
  upload.api_base = api_base;
  upload.api_key = api_key;
  upload.filename = recording_upload_filename(current, audio);
  upload.title = upload.filename;
  upload.audio = audio;
  std::string lower = current;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  upload.mime_type = audio ? "audio/mp4" : lower.ends_with(".mp4") ? "video/mp4" : "video/quicktime";
  upload.is_private = config::get_settings(app).capturePrivate;
  upload.current_path = current;
  upload.original_path = text;
  auto id = upload_recording(app, upload);
  if (!id) return std::unexpected(id.error().to_string());
  return *id;
}

}  // namespace shotharbor::recording
