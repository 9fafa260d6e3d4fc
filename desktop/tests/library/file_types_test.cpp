/*
 * Checks file typing by name: one test walks the FILE_TYPES table row by row, and the others
 * compare mime_for_path, is_supported_path, picker_extensions and path_components with literal
 * answers. The MIME type comes from the name alone, but the support check also looks at the disk,
 * so a name accepted as a plain string is refused once a folder of that name exists. Adding or
 * dropping a table row breaks the pinned count.
 */
#include "library/file_types.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace shotharbor::file_types {
namespace {

using test_support::TempDir;

TEST(FileTypes, TableHasEachExtensionOnceInLowerCaseAscii) {
  std::set<std::string_view> seen;
  for (const auto& row : FILE_TYPES) {
    EXPECT_TRUE(seen.insert(row.extension).second) << row.extension;
    for (char c : row.extension) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << row.extension;
    // Every row's own name maps back to its MIME type.
    EXPECT_EQ(mime_for_path(std::string("x.") + std::string(row.extension)), row.mime_type);
  }
  // The expected picker list further down also holds 42 names, so a new extension has to be
  // entered in both places.
  EXPECT_EQ(seen.size(), 42u);
}

TEST(FileTypes, MimeAndSupportByName) {
  struct Case {
    std::string path;
    std::string mime;
    bool supported;
  };
  // Only the part after the last dot counts, so "archive.tar.gz" is looked up as "gz" and gets the
  // fallback type. A leading dot starts no extension. A trailing "/" or "/." is dropped before the
  // lookup, while the dot of a parent folder, as in "dir.png/file", is ignored.
  const Case cases[] = {
      {"Report.PDF", "application/pdf", true},
      {"clip.M4V", "video/mp4", true},
      {"/home/me/shot.Png", "image/png", true},
      {"notes.markdown", "text/markdown", true},
      {"mail.eml", "message/rfc822", true},
      {"film.3g2", "video/3gpp2", true},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", true},
      {"archive.tar.gz", "application/octet-stream", false},
      {".png", "application/octet-stream", false},
      {"/tmp/.png", "application/octet-stream", false},
      {"name.", "application/octet-stream", false},
      {"README", "application/octet-stream", false},
      {"", "application/octet-stream", false},
      {"/", "application/octet-stream", false},
      {"shots/..", "application/octet-stream", false},
      {"a/b.png/", "image/png", true},
      {"a/b.png/.", "image/png", true},
      {"dir.png/file", "application/octet-stream", false},
      // KELVIN SIGN lower-cases to "k" under the full mapping.
      {"movie.m\xE2\x84\xAAv", "video/x-matroska", true},
      // Dotted capital I lower-cases to "i" plus a combining dot: no match.
      {"anim.G\xC4\xB0"
       "F",
       "application/octet-stream", false},
      {"bad.pn\xFF", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_for_path(c.path), c.mime) << c.path;
    EXPECT_EQ(is_supported_path(c.path), c.supported) << c.path;
  }
}

TEST(FileTypes, FoldersAreNotSupportedButStillHaveAType) {
  TempDir dir;
  const auto folder = dir.path() / "shots.png";
  std::filesystem::create_directory(folder);
  const auto link = dir.path() / "link.png";
  std::filesystem::create_directory_symlink(folder, link);
  const auto file = dir.path() / "real.png";
  std::ofstream(file) << "x";

  EXPECT_FALSE(is_supported_path(folder));
  // The check follows the link to the folder behind it.
  EXPECT_FALSE(is_supported_path(link));
  EXPECT_EQ(mime_for_path(folder), "image/png");
  EXPECT_TRUE(is_supported_path(file));
  // Only an existing folder is ruled out; a path with nothing behind it is judged by name.
  EXPECT_TRUE(is_supported_path(dir.path() / "missing.png"));
}

TEST(FileTypes, PickerExtensionsAreSortedByBytes) {
  const std::vector<std::string> expected{
      "3g2",  "3gp",  "avi", "css", "csv",      "doc", "docx", "eml", "gif",  "htm",  "html", "jpeg", "jpg", "js",
      "json", "m2ts", "m4a", "m4v", "markdown", "md",  "mkv",  "mov", "mp3",  "mp4",  "mpeg", "mpg",  "mts", "ogg",
      "ogv",  "pdf",  "png", "ppt", "pptx",     "svg", "txt",  "wav", "webm", "webp", "xls",  "xlsx", "xml", "zip"};
  EXPECT_EQ(picker_extensions(), expected);
}

TEST(FileTypes, PathComponentsIgnoreRedundantSeparators) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Repeated and trailing slashes and an inner "." vanish, but a leading "." and any ".." stay, so
  // "/a/../b" differs from "/b".
  const Case cases[] = {
      {"/a/b", "/a//b", true}, {"/a/b", "/a/b/", true}, {"/a/./b", "/a/b", true}, {"a/b", "/a/b", false},
      {"./a", "a", false},     {"/a/b", "/a/c", false}, {"/a/../b", "/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.a) == path_components(c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace shotharbor::file_types
