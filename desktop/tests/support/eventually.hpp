#pragma once
// Waiting, bounded, for what another thread or process brings about.

#include <chrono>
#include <thread>

namespace shotharbor::test_support {

// Asks `done` every 10 ms until it holds or `limit` has passed; whether it
// held. It is asked once more at the end, so a wait that just runs out still
// sees the last moment.
template <class Condition>
bool eventually(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace shotharbor::test_support
