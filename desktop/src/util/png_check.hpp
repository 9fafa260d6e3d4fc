#pragma once
// Whether bytes are a whole, readable PNG image: the signature, an image
// header with sane dimensions, chunks that are whole and intact (their
// checksums), image data whose compressed stream is complete and holds
// exactly the rows the header announces, and the end chunk last. Nothing is
// kept of the pixels: the stream is inflated into a small scratch buffer.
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
