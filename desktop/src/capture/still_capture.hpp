#pragma once
// Takes one still screenshot with the system's tool into a temporary file of
// ours and answers the PNG's bytes. The temporary file is gone when this
// returns, whatever happened.
//
//   auto png = capture::take_still(app, platform::capture_mode("region"));
//   if (!png) return std::unexpected(png.error());   // CaptureFailed: cancelled, tool error

#include "capture/capture_error.hpp"
#include "core/app_handle.hpp"
#include "platform/screenshot.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace shotharbor::capture {

// The most a screenshot can honestly be: a large screen's pixels as PNG.
inline constexpr std::size_t SCREENSHOT_LIMIT = 256 * 1024 * 1024;
// The tool writes its image to a file; on its standard output we expect no
// more than a few warnings.
inline constexpr std::size_t STILL_TOOL_CHATTER_LIMIT = 64 * 1024;
// A capture of the whole screen needs no user, so a tool still running after
// this is stuck.
inline constexpr std::chrono::milliseconds SCREEN_CAPTURE_TIMEOUT{std::chrono::seconds(30)};

inline constexpr const char* TOO_MUCH_OUTPUT = "The screenshot tool produced more output than any screenshot";
inline constexpr const char* UNREADABLE_SCREENSHOT = "The screenshot could not be read";
inline constexpr const char* SCREEN_CAPTURE_STUCK = "The screenshot tool did not finish within 30 seconds";

// The tool and how to read its end; this platform's by default, another
// platform's form, smaller bounds or another screen in tests.
struct StillTool {
  std::function<platform::ToolCall(platform::CaptureMode, const std::filesystem::path&)> call =
      platform::still_capture_call;
  std::function<bool(const platform::ProcessResult&)> cancelled = platform::selection_cancelled;
  // The screen's size in pixels; an image larger than it is not a screenshot.
  // Unset: the size the window's display reports.
  std::function<std::optional<platform::PixelSize>()> screen_size;
  std::size_t max_image_bytes = SCREENSHOT_LIMIT;
  std::chrono::milliseconds screen_timeout = SCREEN_CAPTURE_TIMEOUT;
};

// Given in place of the tool's words when they say it could not create the
// image: on macOS a stale Screen Recording permission.
inline constexpr const char* STALE_PERMISSION_TEXT =
    "Screen Recording permission is stale. Open System Settings \u2192 Privacy & Security \u2192 Screen & System "
    "Audio Recording, remove any old 'shotharbor-desktop' entries, toggle ShotHarbor OFF then ON, and restart the "
    "app.";

// Hides the window `main` around the run (see ExclusionScope); the
// interactive modes wait as long as the user takes, the whole screen at most
// SCREEN_CAPTURE_TIMEOUT. The image is checked to be a whole PNG no larger
// than the screen. Call from a worker thread.
std::expected<std::string, CaptureError> take_still(AppHandle& app, platform::CaptureMode mode,
                                                    const StillTool& tool = {});

// Stops the tools still waiting on a user's selection (the program is
// quitting); their captures end as failed.
void end_running_captures();

}  // namespace shotharbor::capture
