#pragma once
// The system's text recognition, run on image bytes.
//
//   auto text = platform::recognise_text(png);   // the tool's words, untrimmed
//
// Linux: `tesseract - stdout` with the image on standard input (no temporary
// file). macOS: a Vision script run by python3 on an image file; its argument
// list is here so it is tested everywhere.

#include "platform/process.hpp"
#include "platform/tool_call.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shotharbor::platform {

// A recognition that takes longer than this is ended and counts as failed.
inline constexpr std::chrono::milliseconds RECOGNITION_TIMEOUT{std::chrono::seconds(60)};

// More text than this is no image's words: the tool is ended and the
// recognition fails with TOO_MUCH_TEXT.
inline constexpr std::size_t RECOGNISED_TEXT_LIMIT = 16 * 1024 * 1024;
inline constexpr const char* TOO_MUCH_TEXT = "The text recognition tool produced more text than any image holds";

inline constexpr const char* RECOGNITION_STUCK = "Text recognition did not finish within 60 seconds";

// What the tool printed for `image`. A tool that could not be started, ran
// past RECOGNITION_TIMEOUT, printed too much or exited unsuccessfully is an
// error: the caller is told it failed, never that the image holds no text.
std::expected<std::string, std::string> recognise_text(std::string_view image);

// The tool's run read as above: its output, or why it failed ("Text
// recognition failed: " and what it said on standard error, or how it ended).
std::expected<std::string, std::string> recognition_output(std::expected<ProcessResult, std::string> run);

namespace linux_form {
ToolCall tesseract_call();
}  // namespace linux_form

namespace macos {
// The Vision script: prints the recognised lines of the image it is given.
std::string_view vision_script();
// python3 with the recognition script and the image, each a file of ours.
ToolCall vision_script_call(const std::filesystem::path& script, const std::filesystem::path& image);
// Writes the image and the script under new names in `folder` (the private
// temporary folder), runs the script, and deletes both.
std::expected<std::string, std::string> recognise_text(std::string_view image, const std::filesystem::path& folder);
}  // namespace macos

}  // namespace shotharbor::platform
