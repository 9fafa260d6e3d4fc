#pragma once
// The system's still-screenshot tool and the capture sound, as explicit
// argument lists, and how the tool's end is read.
//
//   auto call = platform::still_capture_call(platform::CaptureMode::Region, path);
//   auto run = platform::run_process(call, {.no_timeout = true, .end_with_us = true});
//   if (run && platform::selection_cancelled(*run)) ...  // the user pressed Escape
//
// Linux: `maim` (selections through slop). macOS: `screencapture`.

#include "platform/process.hpp"
#include "platform/tool_call.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace shotharbor::platform {

enum class CaptureMode { Screen, Window, Region };

// "screen" and "window" exactly; any other text is a region.
CaptureMode capture_mode(std::string_view text);

// Writes a PNG of the screen, a picked window or a dragged region to `path`.
ToolCall still_capture_call(CaptureMode mode, const std::filesystem::path& path);

// The tool ended because the user dismissed the selection (Escape or a right
// click). A run that leaves no image or an empty one counts as cancelled too;
// that is for the caller to see.
bool selection_cancelled(const ProcessResult& run);

struct PixelSize {
  long width = 0;
  long height = 0;
};

// The short sound played after a capture.
ToolCall capture_sound_call();

namespace linux_form {
ToolCall maim_call(CaptureMode mode, const std::filesystem::path& path);
bool maim_cancelled(const ProcessResult& run);
ToolCall canberra_sound_call();
}  // namespace linux_form

namespace macos {
ToolCall screencapture_call(CaptureMode mode, const std::filesystem::path& path);
}  // namespace macos

}  // namespace shotharbor::platform
