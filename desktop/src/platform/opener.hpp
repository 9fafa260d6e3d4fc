#pragma once
// Opening a URL or a folder with the system's default handler.

#include <expected>
#include <string>
#include <string_view>

namespace shotharbor::platform {

// Opens `uri` (a URL, or a file:// URI of a folder) detached from us.
std::expected<void, std::string> open_uri(std::string_view uri);

// A local path as a file:// URI.
std::string file_uri(std::string_view path);

}  // namespace shotharbor::platform
