#pragma once
// Random bytes straight from the kernel's generator, for tokens a page or a
// browser must not guess. Nothing to set up: asking a cryptography library
// instead initialises its generator and reads its configuration, memory the
// program would then keep for its whole life to make one token at start-up.

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace shotharbor::platform {

// Fills `out` completely, or answers why not. Waits only while the kernel's
// generator is not yet seeded, early in a boot.
std::expected<void, std::string> random_bytes(std::span<std::byte> out);

}  // namespace shotharbor::platform
