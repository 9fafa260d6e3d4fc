#pragma once
// Where our native-messaging host program lies. The setup and the installer
// look in different orders (the platform says which); both take the first
// place where something exists.

#include "integration/browsers.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace shotharbor::native_host_path {

// The setup's lookup, canonicalised where possible.
std::optional<std::filesystem::path> for_setup(const browsers::Machine& machine);

// The installer's lookup, as found.
std::optional<std::filesystem::path> for_installer(const browsers::Machine& machine);

// The path as manifest text. A path that is not UTF-8 cannot be written into
// a manifest faithfully, and a replaced character would name another file.
std::expected<std::string, std::string> manifest_text(const std::filesystem::path& host);

}  // namespace shotharbor::native_host_path
