#pragma once
// The system clipboard: its text, its image, and a wait for it to change.
//
//   auto text = platform::read_clipboard_text();      // "" when it holds no text
//   auto png = platform::read_clipboard_png();        // nothing when it holds no image
//   auto watch = platform::ClipboardWatch::open();    // nullptr: poll instead
//   if (watch && watch->wait(500ms)) ...              // the clipboard's owner changed
//
// Linux: xclip, each read bounded (a stopped owner would hang a plain read
// for good), and XFixes for the owner changes. macOS: pbpaste, osascript and
// a python3 script, whose argument lists are here so they are tested.

#include "platform/tool_call.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::platform {

// How long one read of the clipboard's text (or of what it offers) may
// take; a slower one counts as failed.
inline constexpr std::chrono::milliseconds CLIPBOARD_READ_TIMEOUT{1000};
// An image is larger and its owner may convert it first: it gets longer.
inline constexpr std::chrono::milliseconds CLIPBOARD_IMAGE_READ_TIMEOUT{10000};
// The most we take of the clipboard's image: a large screen's pixels as PNG.
inline constexpr std::size_t CLIPBOARD_IMAGE_LIMIT = 256 * 1024 * 1024;

// The clipboard's text as it is (not trimmed); the empty text when it holds
// none. An error when it could not be read (no tool, no answer in time).
std::expected<std::string, std::string> read_clipboard_text();

// The clipboard's image as PNG (another image type converted), or nothing.
std::optional<std::string> read_clipboard_png();

class ClipboardWatch {
 public:
  // Nothing when the display cannot tell us about owner changes.
  static std::unique_ptr<ClipboardWatch> open();
  virtual ~ClipboardWatch() = default;

  // Waits until the clipboard gets a new owner (true), `timeout` passes or
  // wake() is called (false).
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Ends a wait early; callable from any thread.
  virtual void wake() = 0;
};

namespace linux_form {
ToolCall xclip_read_call(std::string_view target);
// The names of a TARGETS answer, one a line.
std::vector<std::string> parse_targets(std::string_view answer);
// The image target to read: "image/png" when offered, else the first other
// "image/..." type; nothing when there is none.
std::optional<std::string> image_target(const std::vector<std::string>& targets);
}  // namespace linux_form

namespace macos {
ToolCall pbpaste_call();
// Asks which kinds of data the clipboard holds ("«class PNGf»", "TIFF", ...).
ToolCall clipboard_info_call();
// Writes the clipboard's PNG data, else its TIFF data, to standard output.
ToolCall clipboard_image_call();
// Whether the clipboard_info_call answer names an image.
bool clipboard_info_has_image(std::string_view answer);
}  // namespace macos

}  // namespace shotharbor::platform

namespace shotharbor::platform {

// Puts `text` on the clipboard (the empty text empties it). Main thread.
std::expected<void, std::string> write_clipboard_text(std::string_view text);

}  // namespace shotharbor::platform
