#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shotharbor::base64 {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\0", 3), "//4A"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text).value(), bytes);
  }
}

TEST(Base64, RefusesAnythingButCanonicalPaddedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"data:image/png;base64,iVBO", "Invalid symbol 58, offset 4."},
      {"Zm9vYg", "Invalid input length."},
      {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
}  // namespace shotharbor::base64
