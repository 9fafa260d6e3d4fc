#include "util/png_check.hpp"

#include <fmt/format.h>
#include <zlib.h>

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

// Inflates the image data chunk by chunk, keeping nothing but the count.
class DataStream {
 public:
  DataStream() { ok_ = inflateInit(&z_) == Z_OK; }
  ~DataStream() {
    if (ok_) inflateEnd(&z_);
  }
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  // False when the stream is broken or longer than `expected`.
  bool feed(std::string_view data, std::uint64_t expected) {
    if (!ok_) return false;
    if (ended_) return true;  // what follows the stream's end is ignored, as readers do
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z_.next_out = scratch_.data();
      z_.avail_out = static_cast<uInt>(scratch_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      produced_ += scratch_.size() - z_.avail_out;
      if (produced_ > expected) return false;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return true;
      }
      // No progress: fine only when it is waiting for the next chunk.
      if (rc == Z_BUF_ERROR) return z_.avail_in == 0;
      if (rc != Z_OK) return false;
      if (z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
  }
  bool ended() const { return ended_; }
  std::uint64_t produced() const { return produced_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  std::uint64_t produced_ = 0;
  std::array<Bytef, 64 * 1024> scratch_{};
};

}  // namespace

std::expected<Size, std::string> check(std::string_view bytes, const Limits& limits) {
  if (!bytes.starts_with(SIGNATURE)) return std::unexpected("no PNG signature");
  std::size_t at = SIGNATURE.size();
  std::optional<Size> size;
  std::uint64_t expected = 0;
  DataStream stream;
  bool in_data = false;
  bool data_done = false;
  bool seen_data = false;
  for (bool first = true;; first = false) {
    if (bytes.size() - at < 12) return std::unexpected("the image ends inside a chunk");
    const std::uint32_t length = be32(bytes, at);
    if (length > MAX_PNG_VALUE || bytes.size() - at - 12 < length) {
      return std::unexpected("the image ends inside a chunk");
    }
    const std::string_view type = bytes.substr(at + 4, 4);
    const std::string_view data = bytes.substr(at + 8, length);
    const std::uint32_t stored_crc = be32(bytes, at + 8 + length);
    const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data() + at + 4), length + 4);
    if (crc != stored_crc) return std::unexpected(fmt::format("the {} chunk is damaged", type));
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
      in_data = seen_data = true;
      if (!stream.feed(data, expected)) return std::unexpected("the image data is damaged");
      continue;
    }
    if (in_data) {
      in_data = false;
      data_done = true;
    }
    if (type == "IEND") break;
  }
  if (!seen_data) return std::unexpected("the image has no data");
  if (!stream.ended() || stream.produced() != expected) return std::unexpected("the image data is incomplete");
  return *size;
}

}  // namespace shotharbor::png
