// Random bytes from the kernel: the whole buffer is filled, and two draws
// differ (a generator stuck on zeros, or a short read left unfilled, fails).

#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace {

using shotharbor::platform::random_bytes;

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytesEachTime) {
  std::vector<std::byte> first(4096, std::byte{0});
  std::vector<std::byte> second(4096, std::byte{0});
  ASSERT_TRUE(random_bytes(first).has_value());
  ASSERT_TRUE(random_bytes(second).has_value());
  EXPECT_NE(first, second);
  // 4096 random bytes hold every value several times over; an unfilled tail
  // would leave a long run of zeros at the end.
  const auto tail = std::find_if(first.rbegin(), first.rend(), [](std::byte b) { return b != std::byte{0}; });
  EXPECT_LT(tail - first.rbegin(), 8);
}

TEST(RandomBytes, AnEmptyBufferIsFine) {
  std::array<std::byte, 0> none{};
  EXPECT_TRUE(random_bytes(none).has_value());
}

}  // namespace
