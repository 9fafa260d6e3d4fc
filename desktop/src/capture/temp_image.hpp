#pragma once
// A temporary image file of ours: a new name in the private temporary folder,
// created exclusively (0600, never through a link), and deleted when the
// object goes, whatever path the capture took.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shotharbor::capture {

class TempImage {
 public:
  // "<prefix><uuid>.png" in the private temporary folder, created empty.
  static std::expected<TempImage, std::string> create(std::string_view prefix = "shotharbor-");

  TempImage(TempImage&& other) noexcept;
  TempImage& operator=(TempImage&&) = delete;
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;
  ~TempImage();

  const std::filesystem::path& path() const { return path_; }

  // The whole file, read without following a link; an error text when it
  // cannot be read or is no longer a regular file.
  std::expected<std::string, std::string> read() const;
  // The same, refusing a file larger than `limit` (its first `limit` + 1
  // bytes are all that is read): answers `too_large` then.
  std::expected<std::string, std::string> read(std::size_t limit, std::string_view too_large) const;

 private:
  explicit TempImage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace shotharbor::capture
