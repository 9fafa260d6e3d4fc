#pragma once
// Standard base64 (the "+" and "/" alphabet, "=" padding) for images that
// cross to and from the page.
//
//   std::string text = base64::encode(png);
//   auto bytes = base64::decode(text);   // strict: canonical and padded only
//   if (!bytes) return std::unexpected(bytes.error());

#include <expected>
#include <string>
#include <string_view>

namespace shotharbor::base64 {

std::string encode(std::string_view bytes);

// Refuses anything but canonical padded base64: a length that is not a
// multiple of four, a byte outside the alphabet (line breaks and a data-URL
// prefix included), padding anywhere but at the end, or bits set past the
// last byte. The error names the first fault and its offset.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace shotharbor::base64
