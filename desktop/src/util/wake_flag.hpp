#pragma once
// A run flag that a sleeping worker waits on: clearing the flag, or a nudge,
// wakes it at once, so the worker sleeps until it is due instead of waking
// now and then to look.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace shotharbor::util {

class WakeFlag {
 public:
  explicit WakeFlag(bool value) : value_(value) {}
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  WakeFlag& operator=(bool value) {
    exchange(value);
    return *this;
  }
  bool load() const { return value_.load(); }
  // Sets the flag, wakes the waiters and answers the value it had.
  bool exchange(bool value) {
    std::lock_guard lock(mutex_);
    const bool old = value_.exchange(value);
    woken_.notify_all();
    return old;
  }

  // Wakes the waiters without changing the flag.
  void nudge() {
    std::lock_guard lock(mutex_);
    ++nudges_;
    woken_.notify_all();
  }
  // Taken before a waiter looks at what it waits for, so a nudge after that
  // look is never missed.
  std::uint64_t nudges() const {
    std::lock_guard lock(mutex_);
    return nudges_;
  }
  // Sleeps until `deadline`, until the flag is cleared, or until a nudge
  // after `seen` (a value of nudges()).
  void wait_until(std::chrono::steady_clock::time_point deadline, std::uint64_t seen) const {
    std::unique_lock lock(mutex_);
    woken_.wait_until(lock, deadline, [&] { return !value_.load() || nudges_ != seen; });
  }

 private:
  std::atomic<bool> value_;
  std::uint64_t nudges_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

}  // namespace shotharbor::util
