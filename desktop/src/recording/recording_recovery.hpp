#pragma once
// Left-over recordings: files of ours in the private temporary folder that
// were never uploaded (a quit during a recording, a stop without connection,
// an upload that could not be queued). Listed largest first, uploaded or
// deleted on request. Only regular files directly in that folder count; the
// running recording and files a stop still works on are never touched.

#include "core/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace shotharbor::recording {

struct RecordingOrphan {
  std::string path;
  std::uint64_t bytes = 0;
  std::string kind;  // "video" or "audio"
  bool operator==(const RecordingOrphan&) const = default;
};
nlohmann::ordered_json to_json(const RecordingOrphan& orphan);

// "video", "audio", or nothing for another name.
std::optional<std::string> orphan_kind(std::string_view filename);

// The left-overs of `folder`, largest first (equal sizes in folder order),
// leaving out `active` and names under a stem in `busy`. One recording is one
// left-over: where its finished copy ("-web", "-wm") is there beside its
// source, only the copy is listed, and recovering or discarding the copy
// takes its source with it.
std::vector<RecordingOrphan> list_recording_orphans(const std::filesystem::path& folder,
                                                    const std::optional<std::string>& active,
                                                    const std::set<std::string>& busy = {});

// Start-up's sweep of `folder`: copies cut off while being written (partial
// names) go at once; our screenshots, watermark images and stop files go
// once older than `max_age`. Recordings are left-overs and never go by age.
void remove_stale_temporary_files(const std::filesystem::path& folder,
                                  std::chrono::hours max_age = std::chrono::hours(24));

// The commands' forms: the private temporary folder and the shared state.
std::vector<RecordingOrphan> list_recording_orphans(AppHandle& app);
std::expected<void, std::string> discard_recording_orphan(AppHandle& app, const std::string& path);

// What became of a left-over the user asked to upload once it has left this
// device: uploaded (the new item's id, empty when the service stored it but
// its answer was lost on the way), or queued after a failed upload (that
// upload's error), for the sync to send later. A recording that stays is a
// failure of the recovery, with the reason.
struct Recovered {
  bool queued = false;
  std::string item_id;
  std::string upload_error;
  bool operator==(const Recovered&) const = default;
};
// {"status":"uploaded","itemId":...} or {"status":"queued","error":...}.
nlohmann::ordered_json to_json(const Recovered& recovered);
std::expected<Recovered, std::string> recover_recording_orphan(AppHandle& app, const std::string& path);

}  // namespace shotharbor::recording
