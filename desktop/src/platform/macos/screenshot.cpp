// macOS form of the screenshot tool: screencapture, silent (-x), as PNG.

#include "platform/screenshot.hpp"

namespace shotharbor::platform::macos {

ToolCall screencapture_call(CaptureMode mode, const std::filesystem::path& path) {
  switch (mode) {
    case CaptureMode::Screen:
      return {"screencapture", {"-x", "-t", "png", path.string()}};
    case CaptureMode::Window:
      return {"screencapture", {"-i", "-w", "-x", "-t", "png", path.string()}};
    case CaptureMode::Region:
      break;
  }
  return {"screencapture", {"-i", "-x", "-t", "png", path.string()}};
}

}  // namespace shotharbor::platform::macos
