#include "utf8.hpp"

#include <cstddef>

namespace shotharbor::native_host {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// What a lead byte promises: the sequence's length and the range its second
// byte must lie in (which rules out overlong forms, surrogates and values
// above U+10FFFF). Length 0 for a byte that cannot start a sequence.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  return {};
}

// How many bytes from `at` belong to the sequence the lead byte started:
// all of them when it is well formed (the result then equals its length),
// else the lead and the continuation bytes that still fitted, at least one.
std::size_t scan(std::string_view s, std::size_t at, bool& well_formed) {
  const Lead lead = lead_of(static_cast<unsigned char>(s[at]));
  well_formed = false;
  if (lead.length == 0) return 1;
  std::size_t i = 1;
  while (i < lead.length && at + i < s.size()) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    const bool fits = i == 1 ? (b >= lead.low && b <= lead.high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    ++i;
  }
  well_formed = i == lead.length;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    bool ok = false;
    at += scan(bytes, at, ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    bool ok = false;
    const std::size_t n = scan(bytes, at, ok);
    // Invalid input is replaced one maximal broken sequence at a time, as
    // the Unicode standard recommends.
    if (ok) {
      out.append(bytes.substr(at, n));
    } else {
      out.append(REPLACEMENT);
    }
    at += n;
  }
  return out;
}

}  // namespace shotharbor::native_host
