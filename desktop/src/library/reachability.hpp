#pragma once
// Whether the internet can be reached: decides between uploading now and
// queueing, and shows in the window.
//
// A check may take its whole time-out (a network that swallows connections
// answers nothing), so it never runs where someone waits on it needlessly:
//
//   if (offline_queue::is_online()) upload(); else queue();   // a worker thread: waits for one check
//   if (offline_queue::recent_or_check_online()) upload();    // a capture: an answer of the last seconds serves
//   answer["isOnline"] = offline_queue::last_known_online();  // the window: never waits
//
// At most one check runs at a time; every caller that asks while it runs
// gets its answer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::offline_queue {

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};
// A known answer younger than this is not checked again for the window or a
// capture.
inline constexpr std::chrono::milliseconds REACHABILITY_FRESH_FOR{5000};

// A TCP connection to the probe address (nothing sent, no TLS); false on any
// error or after the time-out. Blocks its caller for up to `timeout`.
bool is_online(std::string_view address, std::chrono::milliseconds timeout);

// The probe address: SHOTHARBOR_PROBE_ADDR (tests and development, read once)
// or the build setting.
std::string probe_address();

class Reachability {
 public:
  using Clock = std::chrono::steady_clock;

  // `check` answers whether the internet can be reached, taking its time.
  explicit Reachability(std::function<bool()> check, std::chrono::milliseconds fresh_for = REACHABILITY_FRESH_FOR);
  // Waits for a check still running on a thread of its own, and for a
  // listener still being told its answer.
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // The answer of a check that ends after this call began: joins the one
  // running, or runs one on this thread. Blocks: never on the main thread.
  bool check_now();

  // The answer of the last `fresh_for` when there is one, at once; else as
  // check_now. A capture then costs no network round trip (nor a swallowed
  // connection's whole time-out) when the program has just learned it.
  bool recent_or_check();

  // The last answer, at once; true before any check has answered (the
  // window then shows nothing alarming). Starts a check on a thread of its
  // own when none runs and the answer is older than `fresh_for`.
  bool last_known();

  // Told each new answer that differs from the one before, on the thread
  // that ran the check, with no lock held. Returns once no earlier listener
  // runs any more, so what a listener uses may go away after `on_change({})`
  // (never call it from inside a listener).
  void on_change(std::function<void(bool online)> listener);

  // How many check_now callers wait on the check in flight.
  std::size_t callers_waiting();

 private:
  // Runs the check on this thread as the one in flight, publishes its
  // answer and answers it.
  bool run_check();

  std::function<bool()> check_;
  std::chrono::milliseconds fresh_for_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool in_flight_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t checks_done_ = 0;
  std::optional<bool> answer_;
  Clock::time_point answered_at_{};
  std::function<void(bool)> listener_;
  // Listener calls under way; each ends after the check's in_flight_ is clear.
  std::size_t telling_ = 0;
};

// The program's one monitor, checking the probe address.
Reachability& reachability();

// reachability().check_now(), .recent_or_check() and .last_known().
bool is_online();
bool recent_or_check_online();
bool last_known_online();

}  // namespace shotharbor::offline_queue
