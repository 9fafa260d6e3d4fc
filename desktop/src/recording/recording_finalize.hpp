#pragma once
// After the recorder: waiting for it, and making a recording
// playable in a browser (an MP4 with its index in front), with the ffmpeg
// runner the watermark uses too.

#include "platform/child_process.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace shotharbor::recording {

// How long a stopped recorder may go without its file changing before it is
// killed: it may still be writing its last part, and killing it then would cut
// the recording short.
inline constexpr std::chrono::seconds STOP_STALL_LIMIT{15};

struct FinishWaits {
  std::chrono::milliseconds stall_limit = STOP_STALL_LIMIT;
  // How often the file's progress is read; the recorder's end itself is
  // seen the moment it happens (its pidfd).
  std::chrono::milliseconds poll = std::chrono::milliseconds(250);
  // A recorder that keeps writing after the stop is not waited for beyond this.
  std::chrono::milliseconds hard_limit = std::chrono::minutes(30);
};

// Returns when the recorder ended (reaped), when asking fails (then it is
// killed and reaped), or after `stall_limit` in which `watched` (when given)
// did not change (size or time): then it is killed and reaped.
void wait_for_capture_process_exit(platform::ChildProcess& recorder, const std::filesystem::path& watched,
                                   const FinishWaits& waits = {});

// How long a post-processing ffmpeg may go without progress before it is
// ended: a hung remux or watermark must not hold the stop for hours.
inline constexpr std::chrono::seconds POST_STALL_LIMIT{60};

struct PostWaits {
  std::chrono::milliseconds stall_limit = POST_STALL_LIMIT;
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);
};

enum class FfmpegEnd { Succeeded, Failed, Stalled };

// ffmpeg with exactly `args`, standard input and output on /dev/null, its
// error output drained and dropped. It is ended (KILL) once it made no
// progress for `waits.stall_limit`: progress is `watched` changing (size or
// time) when given, else ffmpeg's own processor time growing (a decode that
// writes nothing).
FfmpegEnd run_ffmpeg_watched(const std::string& ffmpeg, const std::vector<std::string>& args,
                             const std::filesystem::path& watched, const PostWaits& waits = {});

// Whether ffmpeg lists an audio stream for `path`.
bool media_has_audio_stream(const std::string& ffmpeg, const std::string& path);
// The probe's decision over ffmpeg's stream listing.
bool lists_audio_stream(std::string_view ffmpeg_stderr);

// "<folder>/<stem><suffix><extension>" beside `input`; "recording" when the
// stem is missing or not UTF-8.
std::filesystem::path sibling_file(const std::filesystem::path& input, std::string_view suffix,
                                   std::string_view extension);
// sibling_file with ".mp4".
std::filesystem::path sibling_mp4(const std::filesystem::path& input, std::string_view suffix);

// Copies are written under this prefix and renamed to their own name once
// verified: a copy cut off by a quit or a crash is never taken for a
// finished one, and start-up removes what such a cut left.
inline constexpr std::string_view PARTIAL_PREFIX = "shotharbor-partial-";
std::filesystem::path partial_path(const std::filesystem::path& final_path);

enum class CopyEnd { Written, RunFailed, Unverified, Stalled };
// Writes `output` through `partial_path(output)` with `args` (whose last item
// is that partial path), verifies it by a full decode and renames it; the
// partial file is gone afterwards whatever happened.
CopyEnd write_verified_copy(const std::string& ffmpeg, const std::vector<std::string>& args,
                              const std::filesystem::path& output, const PostWaits& waits = {});

// The stream copy into "<stem>-web.mp4" with +faststart, verified by a full
// decode; a re-encode when that fails. The input is deleted on success only.
// A pass that stops making progress ends the remux with an error at once.
std::expected<std::string, std::string> remux_recording_for_web_playback(const std::string& ffmpeg,
                                                                         const std::string& input,
                                                                         const PostWaits& waits = {});

// The audio recorder writes fragments, so a recording cut off anywhere stays
// playable, but then the header gives no duration. This copies the streams,
// nothing re-encoded, into a plain "<stem>-web.m4a" with its index in front,
// verified by a full decode; the input is deleted on success only.
std::expected<std::string, std::string> plain_audio_copy(const std::string& ffmpeg, const std::string& input,
                                                         const PostWaits& waits = {});
// That copy when ffmpeg is installed and it works, else `path` itself; a
// failure is logged.
std::string plain_audio_or_raw(const std::string& path, const PostWaits& waits = {});

// The web-playback copy when ffmpeg is installed and the remux works, else
// `path` itself; a failed remux is logged as `event` of `module`.
std::string playable_or_raw(const std::string& path, std::string_view module, std::string_view event,
                            const PostWaits& waits = {});

}  // namespace shotharbor::recording
