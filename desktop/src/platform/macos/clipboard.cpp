// macOS form of the clipboard: pbpaste for text; osascript to ask for an
// image and an AppKit script run by python3 to write it out.

#include "platform/clipboard.hpp"

namespace shotharbor::platform::macos {

namespace {
constexpr const char* IMAGE_SCRIPT =
    "import sys\n"
    "try:\n"
    "    from AppKit import NSPasteboard, NSPasteboardTypePNG, NSPasteboardTypeTIFF\n"
    "    pb = NSPasteboard.generalPasteboard()\n"
    "    data = pb.dataForType_(NSPasteboardTypePNG)\n"
    "    if data is None:\n"
    "        data = pb.dataForType_(NSPasteboardTypeTIFF)\n"
    "    if data is not None:\n"
    "        sys.stdout.buffer.write(bytes(data))\n"
    "except Exception:\n"
    "    pass\n";
}  // namespace

ToolCall pbpaste_call() { return {"pbpaste", {}}; }

ToolCall clipboard_info_call() { return {"osascript", {"-e", "clipboard info for (clipboard info)"}}; }

ToolCall clipboard_image_call() { return {"python3", {"-c", IMAGE_SCRIPT}}; }

bool clipboard_info_has_image(std::string_view answer) {
  return answer.find("\u00abclass PNGf\u00bb") != std::string_view::npos || answer.find("TIFF") != std::string_view::npos;
}

}  // namespace shotharbor::platform::macos
