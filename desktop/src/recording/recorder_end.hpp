#pragma once
// What a recorder's own end means to the user. A recorder that ends by itself
// during a recording (a full disk, a lost display or sound server) ends the
// recording there and then (the recording's controller sees it on its
// pidfd): the part it wrote stays as a left-over, and the view is told why on
// `recording-state` with {"state": "ended", "message": "The disk is full: the
// recording stopped at 00:25 and was kept"}.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace shotharbor::recording {

// What the view is told: why, when ("mm:ss", "h:mm:ss" past an hour), and
// whether anything was kept.
std::string recorder_end_message(std::string_view errors, bool disk_full, std::chrono::seconds recorded, bool kept);

// Whether a failed write of `file` is down to a full disk: its writer said so
// in `errors`, or the disk that holds it has no room left.
bool disk_full_for(const std::filesystem::path& file, std::string_view errors);

// The stop's answer when a full disk kept the recorder from writing its file.
inline constexpr std::string_view DISK_FULL_NOTHING_WRITTEN = "The disk is full: the recording file could not be written";

}  // namespace shotharbor::recording
