#include "capture/still_capture.hpp"

#include "capture/capture_exclusion.hpp"
#include "capture/temp_image.hpp"
#include "util/utf8.hpp"

#include <signal.h>

#include <mutex>
#include <set>

namespace shotharbor::capture {

namespace {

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
  {
    ExclusionScope hidden(app);
    RunningTool running;
    // No time-out: the user takes as long as they need to select. The tool
    // still ends with us if the program quits meanwhile.
    run = platform::run_process(tool.call(mode, image->path()),
                                {.no_timeout = true,
                                 .end_with_us = true,
                                 .on_start = [&running](int pid) { running.started(pid); }});
  }
  if (!run) return std::unexpected(CaptureError::capture_failed(run.error()));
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
  auto png = image->read();
  if (!png) return std::unexpected(CaptureError::capture_failed(png.error()));
  if (png->empty()) return std::unexpected(CaptureError::capture_failed(CAPTURE_CANCELLED));
  return std::move(*png);
}

}  // namespace shotharbor::capture
