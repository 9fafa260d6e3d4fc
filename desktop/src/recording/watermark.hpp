#pragma once
// The product's mark, 30 % opaque and 40 x 40 pixels, burnt into the
// bottom-right corner of a screen recording. Every failure falls back to the
// unmarked input: the mark never stops an upload.

#include "recording/recording_finalize.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::recording {

std::string_view logo_png();

inline constexpr std::string_view WATERMARK_FILTER =
    "[1:v]scale=40:40,format=rgba,colorchannelmixer=aa=0.3[wm];[0:v][wm]overlay=W-w-20:H-h-20";

std::vector<std::string> watermark_args(const std::string& input, const std::string& image, bool has_audio,
                                        const std::string& output);

// The marked "<stem>-wm.mp4" (the input then deleted), or the input when
// ffmpeg failed; an error text only when the image or ffmpeg could not be
// started. The image file carries a per-run name; the output is written
// under a partial name and renamed once verified. A run that stops making
// progress for `waits.stall_limit` is ended and the input answered.
std::expected<std::string, std::string> apply_watermark(const std::string& ffmpeg, const std::string& input,
                                                        const PostWaits& waits = {});

}  // namespace shotharbor::recording
