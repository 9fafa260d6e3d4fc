// Linux form of the screenshot tool: maim, with slop for the selections, and
// libcanberra's player for the sound.

#include "platform/screenshot.hpp"

namespace shotharbor::platform {

namespace {
// maim's words when slop's selection was dismissed; it exits 1 then.
constexpr std::string_view MAIM_CANCELLED = "Selection was cancelled";
}  // namespace

CaptureMode capture_mode(std::string_view text) {
  if (text == "screen") return CaptureMode::Screen;
  if (text == "window") return CaptureMode::Window;
  return CaptureMode::Region;
}

namespace linux_form {

ToolCall maim_call(CaptureMode mode, const std::filesystem::path& path) {
  // -u hides the pointer; a tolerance this large makes any click pick the
  // window under it instead of starting a drag.
  switch (mode) {
    case CaptureMode::Screen:
      return {"maim", {"-u", path.string()}};
    case CaptureMode::Window:
      return {"maim", {"-s", "-t", "9999999", "-u", path.string()}};
    case CaptureMode::Region:
      break;
  }
  return {"maim", {"-s", "-u", path.string()}};
}

bool maim_cancelled(const ProcessResult& run) {
  return run.exit_code == 1 && run.stderr_data.find(MAIM_CANCELLED) != std::string::npos;
}

ToolCall canberra_sound_call() { return {"canberra-gtk-play", {"-i", "screen-capture"}}; }

}  // namespace linux_form

ToolCall still_capture_call(CaptureMode mode, const std::filesystem::path& path) {
  return linux_form::maim_call(mode, path);
}

bool selection_cancelled(const ProcessResult& run) { return linux_form::maim_cancelled(run); }

ToolCall capture_sound_call() { return linux_form::canberra_sound_call(); }

}  // namespace shotharbor::platform
