#pragma once
// Opening a URL or a folder with the system's default handler.

#include "platform/tool_call.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace shotharbor::platform {

// Opens `uri` (a URL, or a file:// URI of a folder) detached from us.
std::expected<void, std::string> open_uri(std::string_view uri);

// A local path as a file:// URI.
std::string file_uri(std::string_view path);

namespace macos {
// `open URL`: macOS hands the URL to its registered handler.
ToolCall open_command(std::string_view uri);
}  // namespace macos

}  // namespace shotharbor::platform
