/*
 * Finds recordings left in the private temporary folder, then lists, discards or uploads them on
 * request, and sweeps stale scratch files. File names carry the rules: orphan_kind decides by name
 * what counts as a left-over, and recording_of ties a copy to the recording it came from. Both
 * commands pass the given path through checked_orphan before they touch the disk, and collect the
 * sources of a copy before that copy can disappear. Which files are in use comes from a snapshot
 * of the shared recording state, so nothing here waits for a running recording.
 */
#include "recording/recording_recovery.hpp"

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/state.hpp"
#include "platform/paths.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/recording_file.hpp"
#include "recording/recording_finalize.hpp"
#include "recording/recording_stop.hpp"
#include "recording/recording_upload.hpp"
#include "util/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace shotharbor::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE = "recording_recovery";
// These texts go back to the caller as the error value. OUTSIDE is also the answer when there is
// no temporary folder at all, since no path can then be inside it.
constexpr std::string_view OUTSIDE = "Refusing to delete file outside temp directory";
constexpr std::string_view NOT_ORPHAN = "Not a ShotHarbor recording orphan";
constexpr std::string_view BUSY = "This recording is still in use";
constexpr std::string_view DAMAGED = "Recording file is incomplete or damaged";

// The active file must match exactly, while a busy entry is a path without its ending and matches
// by prefix: a busy ".../shotharbor-recording-X" covers "X.mp4", "X-web.mp4" and "X-web-wm.mp4".
bool is_busy(const std::string& path, const std::optional<std::string>& active, const std::set<std::string>& busy) {
  if (active && *active == path) return true;
  return std::any_of(busy.begin(), busy.end(), [&](const std::string& stem) { return path.starts_with(stem); });
}

// A regular file of ours, not a link.
std::optional<std::uint64_t> own_file_size(const fs::path& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link fails the regular-file test whatever it points
  // to. Files of another user are refused too.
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
  // The name is tested before the disk is asked. A path ending in a slash has an empty file name
  // and stops here.
  if (!orphan_kind(path.filename().string())) return std::unexpected(std::string(NOT_ORPHAN));
  if (!own_file_size(path)) return std::unexpected(std::string(NOT_ORPHAN));
  // Read at the time of the request, as a file listed earlier may have come into use since.
  const auto files = app.shared().recording.snapshot();
  if (is_busy(path.string(), files.output_path, files.processing)) return std::unexpected(std::string(BUSY));
  return path;
}

// The recording a file belongs to and how many copies deep it is:
// ".../shotharbor-recording-X-web-wm.mp4" is (".../shotharbor-recording-X", 2).
std::pair<std::string, int> recording_of(const fs::path& path) {
  std::string stem = (path.parent_path() / path.stem()).string();
  int depth = 0;
  // Each round takes at most one suffix off and counts it; a round that finds none ends the loop.
  // For "X-web-wm" the first round removes "-wm", the second "-web", the third nothing, which
  // leaves ("X", 2).
  for (bool stripped = true; stripped; depth += stripped ? 1 : 0) {
    stripped = false;
    for (std::string_view suffix : {"-web", "-wm"}) {
      if (stem.ends_with(suffix)) {
        stem.erase(stem.size() - suffix.size());
        stripped = true;
        break;
      }
    }
  }
  return {stem, depth};
}

// The other files of `path`'s recording that it was made from.
std::vector<fs::path> sources_of(const fs::path& path) {
  const auto [recording, depth] = recording_of(path);
  std::vector<fs::path> sources;
  std::error_code error;
  // The error_code forms do not throw: a folder that cannot be read gives no entries, and a
  // failure on the way ends the walk with what was found so far.
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (!orphan_kind(it->path().filename().string()) || it->path() == path) continue;
    const auto [other, other_depth] = recording_of(it->path());
    // Only files fewer copies deep count as sources: for "X-web.mp4" that is "X.mp4", but not
    // "X-web-wm.mp4", which was made from it.
    if (other == recording && other_depth < depth && own_file_size(it->path())) sources.push_back(it->path());
  }
  return sources;
}

// A file that cannot be examined counts as not old, so the sweep leaves it alone. A modification
// time in the future gives a negative age and has the same result.
bool older_than(const fs::path& path, std::chrono::hours age) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime) > age;
}

}  // namespace

nlohmann::ordered_json to_json(const RecordingOrphan& orphan) {
  return {{"path", orphan.path}, {"bytes", orphan.bytes}, {"kind", orphan.kind}};
}

nlohmann::ordered_json to_json(const Recovered& recovered) {
  if (recovered.queued) return {{"status", "queued"}, {"error", recovered.upload_error}};
  return {{"status", "uploaded"}, {"itemId", recovered.item_id}};
}

std::optional<std::string> orphan_kind(std::string_view name) {
  // The name ends up in JSON text, and nlohmann's dump throws on invalid UTF-8 by default.
  if (!utf8::is_valid(name)) return std::nullopt;
  // The comparison is case-sensitive and anchored at the start, so partial copies, which have
  // their own prefix, never count as recordings.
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
    // Empty files drop out before the depths are compared, so an empty "X-web.mp4" does not hide a
    // good "X.mp4".
    if (!size || *size == 0) continue;
    found.push_back({path, *size, *kind});
  }
  // Only the furthest copy of each recording.
  std::map<std::string, int> deepest;
  for (const auto& orphan : found) {
    const auto [recording, depth] = recording_of(orphan.path);
    // A recording seen for the first time starts at 0 in the map. With "X.mp4" and "X-web.mp4"
    // present the value for X becomes 1, and the step below removes "X.mp4". Two copies of equal
    // depth both stay.
    deepest[recording] = std::max(deepest[recording], depth);
  }
  std::erase_if(found, [&](const RecordingOrphan& orphan) {
    const auto [recording, depth] = recording_of(orphan.path);
    return depth < deepest[recording];
  });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  return found;
}

std::vector<RecordingOrphan> list_recording_orphans(AppHandle& app) {
  // The copy its owner published: never waits on the recording.
  const auto files = app.shared().recording.snapshot();
  auto folder = platform::paths::temp_dir();
  if (!folder) return {};
  return list_recording_orphans(*folder, files.output_path, files.processing);
}

std::expected<void, std::string> discard_recording_orphan(AppHandle& app, const std::string& text) {
  auto path = checked_orphan(app, text);
  if (!path) return std::unexpected(path.error());
  // Collected while the copy still exists, but removed only after its own deletion worked: if the
  // unlink fails, the whole recording stays as it was.
  const auto sources = sources_of(*path);
  if (::unlink(path->c_str()) != 0) return std::unexpected(platform::os_error_text(errno));
  // The recording goes as a whole: its hidden source would come back as a left-over.
  std::error_code ignored;
  for (const auto& source : sources) fs::remove(source, ignored);
  return {};
}

std::expected<Recovered, std::string> recover_recording_orphan(AppHandle& app, const std::string& text) {
  auto path = checked_orphan(app, text);
  if (!path) return std::unexpected(path.error());
  std::string api_base, api_key;
  {
    // The address and key are copied out so that the lock is released before the remux and the
    // upload, which can take long.
    auto account = app.shared().app.lock();
    if (!account->connected || !account->api_key) return std::unexpected("Not connected to ShotHarbor");
    api_base = account->api_base;
    api_key = *account->api_key;
  }
  const bool audio = is_audio_path(text);
  // Found before the remux replaces `text`: gone with it once it is uploaded or queued.
  const auto sources = sources_of(*path);
  // Recovered recordings are made playable but never marked.
  const std::string current = audio ? text : playable_or_raw(text, MODULE, "orphan_remux_failed_using_raw");
  // Reads the file that will be sent, which after a successful remux is the new copy and no longer
  // the path the caller named.
  auto content = read_recording_file(current);
  if (!content) {
    return std::unexpected(content.error() == RecordingStage::EmptyFile ? "Recording file is empty"
                                                                        : "Recording file is missing");
  }
  // Junk no player opens is never filed in the library, and the file stays
  // for whatever can still be saved from it.
  if (!media_is_readable(current)) {
    logging::warn(MODULE, "orphan_unreadable", {{"path", current}});
    return std::unexpected(std::string(DAMAGED));
  }
  RecordingUpload upload;
  upload.api_base = api_base;
  upload.api_key = api_key;
  upload.filename = recording_upload_filename(current, audio);
  upload.title = upload.filename;
  upload.audio = audio;
  std::string lower = current;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The QuickTime type remains for a raw ".mov" that could not be remuxed.
  upload.mime_type = audio ? "audio/mp4" : lower.ends_with(".mp4") ? "video/mp4" : "video/quicktime";
  upload.is_private = config::get_settings(app).capturePrivate;
  upload.current_path = current;
  upload.original_path = text;
  std::string queue_error;
  auto id = upload_recording(app, upload, &queue_error);
  std::error_code ignored;
  // The sources go only once the sent file has left its place. While it is still there, they stay
  // beside it.
  if (!fs::exists(current, ignored)) {
    for (const auto& source : sources) fs::remove(source, ignored);
  }
  if (id) return Recovered{.item_id = *id};
  const std::string upload_error = id.error().to_string();
  // The upload failed, but an empty queue_error means the recording was queued, so this counts as
  // a recovery and carries the upload's error along.
  if (queue_error.empty()) return Recovered{.queued = true, .upload_error = upload_error};
  // Nothing will retry it: the user hears why it is still here.
  logging::warn(MODULE, "orphan_kept", {{"path", current}, {"error", upload_error}, {"queue_error", queue_error}});
  return std::unexpected(not_queued(upload_error, queue_error).to_string());
}

// The prefix test and own_file_size keep foreign files, links and folders out. Partial copies go
// at any age, so this must run before a stop of this run starts writing one.
void remove_stale_temporary_files(const fs::path& folder, std::chrono::hours max_age) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("shotharbor-") || !own_file_size(it->path())) continue;
    // No stop of an earlier run is still writing: its partial copy is junk.
    const bool partial = name.starts_with(PARTIAL_PREFIX);
    // A recording's name matches neither pattern, which is what keeps it from being removed by
    // age.
    const bool scratch = name.starts_with("shotharbor-stop-") || name.ends_with(".png");
    if (partial || (scratch && older_than(it->path(), max_age))) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace shotharbor::recording
