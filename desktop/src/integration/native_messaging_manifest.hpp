#pragma once
// The host manifest a browser reads to start shotharbor-native-host: one file
// named after the application id in each browser's host-manifest folder.

#include "integration/browsers.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shotharbor::native_messaging_manifest {

inline constexpr std::string_view DESCRIPTION = "ShotHarbor Desktop native messaging host";

// "<application id>.json"
std::string file_name();

// The manifest text, byte for byte: two-space indentation, no line break at
// the end. `admitted` is the Chromium extension id or the Firefox add-on id.
std::string render(std::string_view host_path, browsers::Family family, std::string_view admitted);

// Creates the folder (and its parents) and replaces the file in it whole.
// Answers the file's path, or the failure's text.
std::expected<std::filesystem::path, std::string> write(const std::filesystem::path& folder,
                                                        std::string_view host_path, browsers::Family family,
                                                        std::string_view admitted);

}  // namespace shotharbor::native_messaging_manifest
