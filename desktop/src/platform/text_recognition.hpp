#pragma once
// The system's text recognition, run on image bytes.
//
//   auto text = platform::recognise_text(png);   // the tool's words, untrimmed
//
// Linux: `tesseract - stdout` with the image on standard input (no temporary
// file). macOS: a Vision script run by python3 on an image file; its argument
// list is here so it is tested everywhere.

#include "platform/tool_call.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shotharbor::platform {

// A recognition that takes longer than this is ended and counts as failed.
inline constexpr std::chrono::milliseconds RECOGNITION_TIMEOUT{std::chrono::seconds(60)};

// What the tool printed for `image`; empty when it ran and failed. The error
// is the start error of a tool that could not be started.
std::expected<std::string, std::string> recognise_text(std::string_view image);

namespace linux_form {
ToolCall tesseract_call();
}  // namespace linux_form

namespace macos {
// python3 with the recognition script and the image, each a file of ours.
ToolCall vision_script_call(const std::filesystem::path& script, const std::filesystem::path& image);
}  // namespace macos

}  // namespace shotharbor::platform
