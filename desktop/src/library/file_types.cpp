#include "library/file_types.hpp"

#include <glib.h>

#include <algorithm>
#include <system_error>

namespace shotharbor::file_types {

namespace {

// The full lower-case mapping, one code point at a time. It is not locale
// dependent (a Turkish locale must not turn "GIF" into "gıf"). Only U+0130
// has a full mapping that differs from its simple one in a way that can
// matter here: "i" followed by a combining dot, which never matches a row.
std::string lower_case(std::string_view text) {
  std::string out;
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  while (cursor < end) {
    const gunichar c = g_utf8_get_char(cursor);
    cursor = g_utf8_next_char(cursor);
    char buffer[6];
    if (c == 0x0130) {
      out += 'i';
      out += "\xCC\x87";
      continue;
    }
    const int length = g_unichar_to_utf8(g_unichar_tolower(c), buffer);
    out.append(buffer, static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> components;
  std::size_t position = 0;
  if (!path.empty() && path.front() == '/') {
    components.emplace_back("/");
    position = 1;
  }
  bool first = components.empty();
  while (position <= path.size()) {
    std::size_t next = path.find('/', position);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(position, next - position);
    // "." only counts at the very start of a relative path ("./a" is not "a").
    if (!part.empty() && (part != "." || (first && position == 0))) components.emplace_back(part);
    first = false;
    position = next + 1;
  }
  return components;
}

std::optional<std::string> final_component(std::string_view path) {
  auto components = path_components(path);
  if (components.empty()) return std::nullopt;
  const std::string& last = components.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> normalised_extension(std::string_view path) {
  const auto name = final_component(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view extension = std::string_view(*name).substr(dot + 1);
  if (!g_utf8_validate(extension.data(), static_cast<gssize>(extension.size()), nullptr)) return std::nullopt;
  return lower_case(extension);
}

std::string mime_for_path(const std::filesystem::path& path) {
  const auto extension = normalised_extension(path.native());
  if (!extension) return std::string(DEFAULT_MIME);
  for (const auto& row : FILE_TYPES) {
    if (row.extension == *extension) return std::string(row.mime_type);
  }
  return std::string(DEFAULT_MIME);
}

bool is_supported_path(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return false;
  const auto extension = normalised_extension(path.native());
  if (!extension) return false;
  return std::ranges::any_of(FILE_TYPES, [&](const FileType& row) { return row.extension == *extension; });
}

std::vector<std::string> picker_extensions() {
  std::vector<std::string> extensions;
  for (const auto& row : FILE_TYPES) extensions.emplace_back(row.extension);
  std::ranges::sort(extensions);
  extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
  return extensions;
}

}  // namespace shotharbor::file_types
