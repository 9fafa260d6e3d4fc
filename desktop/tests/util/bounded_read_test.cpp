// What we keep of outside streams (a bound, or the last bytes) and whether
// bytes are a whole PNG: built here byte by byte, then broken in each way a
// tool could break one.

#include "util/bounded_output.hpp"
#include "util/png_check.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace shotharbor {
namespace {

TEST(BoundedOutput, KeepsUpToTheBoundAndSaysWhenPassed) {
  util::BoundedOutput out(10);
  EXPECT_TRUE(out.append("12345"));
  EXPECT_TRUE(out.append("67890"));
  EXPECT_FALSE(out.exceeded());
  EXPECT_FALSE(out.append("1"));
  EXPECT_TRUE(out.exceeded());
  EXPECT_FALSE(out.append(""));
  EXPECT_EQ(out.take(), "1234567890");
}

TEST(OutputTail, KeepsTheLastBytesAndNoMore) {
  util::OutputTail tail(8);
  for (int i = 0; i < 1000; ++i) tail.append("abc");
  tail.append("END");
  EXPECT_EQ(tail.text(), "bcabcEND");
  tail.append(std::string(100, 'x') + "12345678");
  EXPECT_EQ(tail.text(), "12345678");
  util::OutputTail short_one(8);
  short_one.append("hi");
  EXPECT_EQ(short_one.text(), "hi");
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

std::string header(std::uint32_t width, std::uint32_t height, unsigned char depth = 8, unsigned char colour = 2,
                   unsigned char interlace = 0) {
  std::string data;
  put32(data, width);
  put32(data, height);
  data += static_cast<char>(depth);
  data += static_cast<char>(colour);
  data += '\0';
  data += '\0';
  data += static_cast<char>(interlace);
  return chunk("IHDR", data);
}

std::string deflated(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  out.resize(size);
  return out;
}

const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// An RGB image of `width` x `height`: each row a filter byte and its pixels.
std::string rgb_png(std::uint32_t width, std::uint32_t height, std::string* stream = nullptr) {
  const std::string raw(static_cast<std::size_t>(height) * (1 + 3 * width), '\0');
  const std::string z = deflated(raw);
  if (stream) *stream = z;
  return SIGNATURE + header(width, height) + chunk("IDAT", z.substr(0, z.size() / 2)) +
         chunk("IDAT", z.substr(z.size() / 2)) + chunk("IEND", "");
}

std::string three_lines_png() {
  std::ifstream in(std::filesystem::path(SHOTHARBOR_TESTS_DIR) / "capture" / "fixtures" / "three_lines.png",
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(PngCheck, AWholeImageIsReadWithItsSize) {
  EXPECT_EQ(png::check(rgb_png(40, 30)).value(), (png::Size{40, 30}));
  EXPECT_EQ(png::check(rgb_png(40, 30), {.max_width = 40, .max_height = 30}).value(), (png::Size{40, 30}));
  // An interlaced image holds its seven passes.
  const std::uint32_t w = 13;
  const std::uint32_t h = 7;
  std::uint64_t raw_bytes = 0;
  const unsigned passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (const auto& p : passes) {
    const std::uint64_t pw = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint64_t ph = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
    if (pw > 0 && ph > 0) raw_bytes += ph * (1 + 3 * pw);
  }
  const std::string interlaced = SIGNATURE + header(w, h, 8, 2, 1) +
                                 chunk("IDAT", deflated(std::string(raw_bytes, '\0'))) + chunk("IEND", "");
  EXPECT_TRUE(png::check(interlaced)) << png::check(interlaced).error();
  // A real screenshot-sized fixture from disk.
  EXPECT_TRUE(png::check(three_lines_png()));
}

TEST(PngCheck, BrokenImagesAreRefused) {
  std::string stream;
  const std::string good = rgb_png(40, 30, &stream);
  std::string bad_crc = good;
  bad_crc[SIGNATURE.size() + 12] ^= 1;  // inside the header's data
  std::string random(4096, '\0');
  std::uint32_t seed = 12345;
  for (char& c : random) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  struct Case {
    const char* label;
    std::string bytes;
    png::Limits limits;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"signature only", SIGNATURE, {}},
      {"random bytes", random, {}},
      {"random bytes after the signature", SIGNATURE + random, {}},
      {"cut in the middle", good.substr(0, good.size() / 2), {}},
      {"cut before the end chunk", good.substr(0, good.size() - 12), {}},
      {"a damaged chunk", bad_crc, {}},
      {"no image data", SIGNATURE + header(40, 30) + chunk("IEND", ""), {}},
      {"a damaged end chunk", good.substr(0, good.size() - 1) + '\x83', {}},
      {"an end chunk with data", SIGNATURE + header(40, 30) + chunk("IDAT", stream) + chunk("IEND", "x"), {}},
      {"no header first", SIGNATURE + chunk("IDAT", stream) + header(40, 30) + chunk("IEND", ""), {}},
      {"a chunk without a type", SIGNATURE + header(40, 30) + chunk("ID\x01T", stream) + chunk("IEND", ""), {}},
      {"image data that is not a zlib stream",
       SIGNATURE + header(40, 30) + chunk("IDAT", std::string(stream.size(), 'x')) + chunk("IEND", ""), {}},
      {"image data split by another chunk",
       SIGNATURE + header(40, 30) + chunk("IDAT", stream.substr(0, 4)) + chunk("tEXt", "a") +
           chunk("IDAT", stream.substr(4)) + chunk("IEND", ""), {}},
      {"a large picture's header over a small picture's data",
       SIGNATURE + header(4000, 3000) + chunk("IDAT", stream) + chunk("IEND", ""), {}},
      {"a header of zero width", SIGNATURE + header(0, 30) + chunk("IDAT", stream) + chunk("IEND", ""), {}},
      {"an invalid depth", SIGNATURE + header(40, 30, 3) + chunk("IDAT", stream) + chunk("IEND", ""), {}},
      {"wider than the screen", good, {.max_width = 39, .max_height = 30}},
      {"taller than the screen", good, {.max_width = 40, .max_height = 29}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(png::check(c.bytes, c.limits)) << c.label;
  }
  // A file cut off anywhere, however little is missing.
  const std::string whole = three_lines_png();
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    ASSERT_FALSE(png::check(std::string_view(whole).substr(0, cut))) << "cut at " << cut << " of " << whole.size();
  }
}

}  // namespace
}  // namespace shotharbor
