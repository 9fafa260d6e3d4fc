#include "util/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace shotharbor::base64 {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = INVALID;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  return values;
}
constexpr auto VALUES = make_values();

std::string invalid_byte(std::string_view text, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[offset])),
                     offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = byte(i) << 16;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
  // Symbols first, so a data-URL prefix is reported as the bad byte it is.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Only the last one or two characters of the text may be padding.
      if (i + 2 < text.size() || (i + 2 == text.size() && text.back() != '=')) return std::unexpected(invalid_byte(text, i));
      ++padding;
      continue;
    }
    if (VALUES[static_cast<unsigned char>(c)] == INVALID) return std::unexpected(invalid_byte(text, i));
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      n <<= 6;
      if (j < 4 - pad) n |= VALUES[static_cast<unsigned char>(text[i + j])];
    }
    out += static_cast<char>(n >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    // Canonical: the bits past the last byte are zero.
    const std::uint32_t spare = pad == 2 ? (n & 0xFFFF) : pad == 1 ? (n & 0xFF) : 0;
    if (spare != 0) return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                                       static_cast<unsigned>(static_cast<unsigned char>(text[i + 3 - pad])),
                                                       i + 3 - pad));
  }
  return out;
}

}  // namespace shotharbor::base64
