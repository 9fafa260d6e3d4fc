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

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace shotharbor::capture {

// The tool and how to read its end; this platform's by default, another
// platform's form in tests.
struct StillTool {
  std::function<platform::ToolCall(platform::CaptureMode, const std::filesystem::path&)> call =
      platform::still_capture_call;
  std::function<bool(const platform::ProcessResult&)> cancelled = platform::selection_cancelled;
};

// Given in place of the tool's words when they say it could not create the
// image: on macOS a stale Screen Recording permission.
inline constexpr const char* STALE_PERMISSION_TEXT =
    "Screen Recording permission is stale. Open System Settings \u2192 Privacy & Security \u2192 Screen & System "
    "Audio Recording, remove any old 'shotharbor-desktop' entries, toggle ShotHarbor OFF then ON, and restart the "
    "app.";

// Hides the window `main` around the run (see ExclusionScope); the
// interactive modes wait as long as the user takes. Call from a worker thread.
std::expected<std::string, CaptureError> take_still(AppHandle& app, platform::CaptureMode mode,
                                                    const StillTool& tool = {});

// Stops the tools still waiting on a user's selection (the program is
// quitting); their captures end as failed.
void end_running_captures();

}  // namespace shotharbor::capture
