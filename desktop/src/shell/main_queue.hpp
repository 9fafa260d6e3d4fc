#pragma once
// Work for the window's thread, from any thread. Queued for the main loop
// and run there in order, never in place on the caller's thread, whether or
// not the loop is running yet (start-up) or still (quit).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GSource GSource;

namespace shotharbor::shell {

class MainQueue {
 public:
  // Made on the window's thread, whose default main context then runs the
  // work. Held by whoever still posts, so it may outlive the window, which
  // closes it as it goes.
  static std::shared_ptr<MainQueue> create();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `work` on the window's thread: at once when called there, otherwise
  // at the loop's next turn. Once closed, work is dropped unrun.
  void post(std::function<void()> work);

  // Window's thread only: drops what still waits, and all that comes later.
  // At quit, what was meant for the window goes with it.
  void close();

  bool on_window_thread() const { return std::this_thread::get_id() == window_thread_; }

 private:
  MainQueue();
  static int dispatch(GSource* source);
  void run_waiting();

  const std::thread::id window_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  bool closed_ = false;
  GSource* source_ = nullptr;
};

}  // namespace shotharbor::shell
