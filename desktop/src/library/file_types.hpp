#pragma once
// The one table of file types the program accepts for upload, and the MIME
// type each upload declares. Drops, opened files, the file dialog's filter
// and the folder watcher all ask here; nothing else maps extensions.
//
//   if (file_types::is_supported_path(path)) upload(path, file_types::mime_for_path(path));

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::file_types {

struct FileType {
  std::string_view extension;  // lower-case ASCII, no dot
  std::string_view mime_type;
};

inline constexpr std::string_view DEFAULT_MIME = "application/octet-stream";

// Lookups take the first matching row, so the order is part of the table.
inline constexpr std::array<FileType, 42> FILE_TYPES{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"ogv", "video/ogg"},
    {"mts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"zip", "application/zip"},
    {"eml", "message/rfc822"},
}};

// The components of a path as compared for equality: repeated and trailing
// separators and inner "." components make no difference ("a//b/./c/" is
// a, b, c); a leading "/" is its own component and a leading "." is kept.
std::vector<std::string> path_components(std::string_view path);

// The path's last component, unless it is a root, "." or "..", or the path is
// empty. A trailing separator or "." is not a component ("a/b.png/" ends in
// "b.png").
std::optional<std::string> final_component(std::string_view path);

// The text after the last "." of the final component, lower-cased by the full
// Unicode mapping; nothing for a name without a dot, a hidden name like
// ".png", or an extension that is not valid UTF-8. A name ending in "." gives
// the empty extension, which matches no row.
std::optional<std::string> normalised_extension(std::string_view path);

// The row's MIME type, or DEFAULT_MIME. Never touches the file system.
std::string mime_for_path(const std::filesystem::path& path);

// False for an existing directory (symbolic links followed); otherwise
// whether the name's extension is in the table. Anything else, existing or
// not, is judged by its name.
bool is_supported_path(const std::filesystem::path& path);

// Every extension, sorted by bytes: the file dialog's filter.
std::vector<std::string> picker_extensions();

}  // namespace shotharbor::file_types
