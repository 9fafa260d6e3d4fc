#include "capture/still_capture.hpp"

#include "capture/capture_exclusion.hpp"
#include "capture/temp_image.hpp"
#include "core/logging.hpp"
#include "util/png_check.hpp"
#include "util/utf8.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

namespace shotharbor::capture {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::capture";
constexpr std::string_view TOOL_COULD_NOT_CREATE = "could not create image";

// The process groups of the tools running now.
std::mutex RUNNING_MUTEX;
std::set<int> RUNNING;

// Keeps a tool's pid in RUNNING while it runs.
class RunningTool {
 public:
  void started(int pid) {
    std::lock_guard lock(RUNNING_MUTEX);
    pid_ = pid;
    RUNNING.insert(pid);
  }
  ~RunningTool() {
    std::lock_guard lock(RUNNING_MUTEX);
    if (pid_ > 0) RUNNING.erase(pid_);
  }

 private:
  int pid_ = 0;
};

}  // namespace

void end_running_captures() {
  std::lock_guard lock(RUNNING_MUTEX);
  for (int pid : RUNNING) ::kill(-pid, SIGTERM);
}

std::expected<std::string, CaptureError> take_still(AppHandle& app, platform::CaptureMode mode,
                                                    const StillTool& tool) {
  auto image = TempImage::create();
  if (!image) return std::unexpected(CaptureError::capture_failed(image.error()));

  std::expected<platform::ProcessResult, std::string> run;
  std::optional<PhysicalSize> screen;
  {
    ExclusionScope hidden(app);
    screen = hidden.screen_size();
    RunningTool running;
    // A selection waits on the user as long as they need; the whole screen
    // needs no one. Either way the tool ends with us if the program quits.
    const bool interactive = mode != platform::CaptureMode::Screen;
    run = platform::run_process(tool.call(mode, image->path()),
                                {.timeout = tool.screen_timeout,
                                 .no_timeout = interactive,
                                 .end_with_us = true,
                                 .on_start = [&running](int pid) { running.started(pid); },
                                 .max_output = STILL_TOOL_CHATTER_LIMIT});
  }
  if (!run) return std::unexpected(CaptureError::capture_failed(run.error()));
  if (run->output_exceeded) return std::unexpected(CaptureError::capture_failed(TOO_MUCH_OUTPUT));
  if (run->timed_out) return std::unexpected(CaptureError::capture_failed(SCREEN_CAPTURE_STUCK));
  if (tool.cancelled(*run)) return std::unexpected(CaptureError::capture_failed(CAPTURE_CANCELLED));
  if (!run->success()) {
    std::string words = utf8::lossy(run->stderr_data);
    if (words.find(TOOL_COULD_NOT_CREATE) != std::string::npos) words = STALE_PERMISSION_TEXT;
    return std::unexpected(CaptureError::capture_failed(std::move(words)));
  }
  // What the tool wrote on success (maim's compositor warning) is no error.
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(image->path(), missing))) {
    return std::unexpected(CaptureError::capture_failed(CAPTURE_CANCELLED));
  }
  auto png = image->read(tool.max_image_bytes, TOO_MUCH_OUTPUT);
  if (!png) return std::unexpected(CaptureError::capture_failed(png.error()));
  if (png->empty()) return std::unexpected(CaptureError::capture_failed(CAPTURE_CANCELLED));
  // A truncated or foreign file must not reach the library as a screenshot.
  png::Limits limits;
  if (tool.screen_size) {
    if (auto given = tool.screen_size()) screen = PhysicalSize{double(given->width), double(given->height)};
  }
  if (screen) {
    limits.max_width = static_cast<std::uint32_t>(std::max(screen->width, 0.0));
    limits.max_height = static_cast<std::uint32_t>(std::max(screen->height, 0.0));
  }
  if (auto checked = png::check(*png, limits); !checked) {
    logging::warn(MODULE, "screenshot rejected", {{"reason", checked.error()}});
    return std::unexpected(CaptureError::capture_failed(UNREADABLE_SCREENSHOT));
  }
  return std::move(*png);
}

}  // namespace shotharbor::capture
