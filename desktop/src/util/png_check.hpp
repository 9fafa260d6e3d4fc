#pragma once
// Whether bytes are plausibly a whole PNG image, judged from its structure
// alone: the signature, an intact image header with sane dimensions, chunks
// whose lengths fit the bytes, one run of image data that opens a zlib stream
// and is not too short for the picture's size, and the end chunk. A file cut
// off anywhere, random bytes or another format fail; the pixels are not
// inflated (that cost a screenshot ~10 ms), so a stream damaged inside but
// whole in its chunks is left to the image's reader.
//
//   if (auto ok = png::check(bytes, {.max_width = 1920, .max_height = 1080}); !ok) reject(ok.error());

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::png {

struct Limits {
  // Unset: only PNG's own limits.
  std::optional<std::uint32_t> max_width;
  std::optional<std::uint32_t> max_height;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The image's size, or what is wrong with it (for the log; not for people).
std::expected<Size, std::string> check(std::string_view bytes, const Limits& limits = {});

}  // namespace shotharbor::png
