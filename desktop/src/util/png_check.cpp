#include "util/png_check.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace shotharbor::png {

namespace {

constexpr std::string_view SIGNATURE("\x89PNG\r\n\x1a\n", 8);
// PNG's own bound on lengths and dimensions.
constexpr std::uint32_t MAX_PNG_VALUE = 0x7fffffffU;

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Bits per pixel for a valid colour type and depth, else 0.
unsigned bits_per_pixel(unsigned colour_type, unsigned depth) {
  const auto one_of = [depth](std::initializer_list<unsigned> allowed) {
    for (unsigned d : allowed) {
      if (d == depth) return true;
    }
    return false;
  };
  switch (colour_type) {
    case 0:
      return one_of({1, 2, 4, 8, 16}) ? depth : 0;
    case 2:
      return one_of({8, 16}) ? depth * 3 : 0;
    case 3:
      return one_of({1, 2, 4, 8}) ? depth : 0;
    case 4:
      return one_of({8, 16}) ? depth * 2 : 0;
    case 6:
      return one_of({8, 16}) ? depth * 4 : 0;
    default:
      return 0;
  }
}

// Bytes of filtered rows in a `width` x `height` image: each row one filter
// byte and its pixels.
std::uint64_t rows_bytes(std::uint64_t width, std::uint64_t height, unsigned bpp) {
  if (width == 0 || height == 0) return 0;
  return height * (1 + (width * bpp + 7) / 8);
}

std::uint64_t raw_size(std::uint32_t width, std::uint32_t height, unsigned bpp, bool interlaced) {
  if (!interlaced) return rows_bytes(width, height, bpp);
  // Adam7: each pass a smaller image of its own.
  struct Pass {
    unsigned x0, y0, dx, dy;
  };
  constexpr std::array<Pass, 7> PASSES{{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::uint64_t total = 0;
  for (const Pass& p : PASSES) {
    const std::uint64_t w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
    const std::uint64_t h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
    total += rows_bytes(w, h, bpp);
  }
  return total;
}

// Deflate's best ratio: a 258-byte match in two bits. Image data shorter than
// its rows over this cannot hold them.
constexpr std::uint64_t MAX_DEFLATE_RATIO = 1032;

bool is_chunk_type(std::string_view type) {
  for (char c : type) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// A zlib stream's two header bytes as PNG allows them: deflate, a window of
// at most 32 KiB, no preset dictionary, and the check bits right.
bool is_zlib_header(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && ((cmf << 8) | flg) % 31 == 0;
}

bool crc_matches(std::string_view bytes, std::size_t at, std::uint32_t length) {
  const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
  return crc == be32(bytes, at + 8 + length);
}

}  // namespace

std::expected<Size, std::string> check(std::string_view bytes, const Limits& limits) {
  if (!bytes.starts_with(SIGNATURE)) return std::unexpected("no PNG signature");
  std::size_t at = SIGNATURE.size();
  std::optional<Size> size;
  std::uint64_t expected = 0;
  std::string zlib_header;
  std::uint64_t data_bytes = 0;
  bool in_data = false;
  bool data_done = false;
  for (bool first = true;; first = false) {
    if (bytes.size() - at < 12) return std::unexpected("the image ends inside a chunk");
    const std::uint32_t length = be32(bytes, at);
    if (length > MAX_PNG_VALUE || bytes.size() - at - 12 < length) {
      return std::unexpected("the image ends inside a chunk");
    }
    const std::string_view type = bytes.substr(at + 4, 4);
    const std::string_view data = bytes.substr(at + 8, length);
    if (!is_chunk_type(type)) return std::unexpected("a chunk has no type");
    // The image data is nearly all of the file and checked by its length
    // alone; every other chunk is small, and its checksum cheap.
    if (type != "IDAT" && !crc_matches(bytes, at, length)) {
      return std::unexpected(fmt::format("the {} chunk is damaged", type));
    }
    at += 12 + static_cast<std::size_t>(length);

    if (first) {
      if (type != "IHDR" || length != 13) return std::unexpected("no image header");
      const std::uint32_t width = be32(data, 0);
      const std::uint32_t height = be32(data, 4);
      const auto depth = static_cast<unsigned char>(data[8]);
      const auto colour = static_cast<unsigned char>(data[9]);
      const auto compression = static_cast<unsigned char>(data[10]);
      const auto filter = static_cast<unsigned char>(data[11]);
      const auto interlace = static_cast<unsigned char>(data[12]);
      const unsigned bpp = bits_per_pixel(colour, depth);
      if (width == 0 || height == 0 || width > MAX_PNG_VALUE || height > MAX_PNG_VALUE || bpp == 0 ||
          compression != 0 || filter != 0 || interlace > 1) {
        return std::unexpected("the image header is invalid");
      }
      if ((limits.max_width && width > *limits.max_width) || (limits.max_height && height > *limits.max_height)) {
        return std::unexpected(fmt::format("the image is {} x {}, larger than the screen", width, height));
      }
      size = Size{width, height};
      expected = raw_size(width, height, bpp, interlace == 1);
      continue;
    }
    if (type == "IDAT") {
      if (data_done) return std::unexpected("the image data is split");
      in_data = true;
      data_bytes += length;
      zlib_header += data.substr(0, 2 - std::min<std::size_t>(zlib_header.size(), 2));
      continue;
    }
    if (in_data) {
      in_data = false;
      data_done = true;
    }
    if (type == "IEND") {
      if (length != 0) return std::unexpected("the end chunk is invalid");
      break;
    }
  }
  if (data_bytes == 0) return std::unexpected("the image has no data");
  if (zlib_header.size() < 2 ||
      !is_zlib_header(static_cast<unsigned char>(zlib_header[0]), static_cast<unsigned char>(zlib_header[1]))) {
    return std::unexpected("the image data is not a zlib stream");
  }
  if (data_bytes < expected / MAX_DEFLATE_RATIO) return std::unexpected("the image data is too short for its size");
  return *size;
}

}  // namespace shotharbor::png
