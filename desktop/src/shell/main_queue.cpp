#include "shell/main_queue.hpp"

#include <glib.h>

#include <utility>

namespace shotharbor::shell {

namespace {

struct QueueSource {
  GSource base;
  MainQueue* queue;
};

}  // namespace

std::shared_ptr<MainQueue> MainQueue::create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

MainQueue::MainQueue() : window_thread_(std::this_thread::get_id()) {
  static GSourceFuncs funcs = {
      .prepare = nullptr,
      .check = nullptr,
      .dispatch = [](GSource* source, GSourceFunc, gpointer) -> gboolean { return MainQueue::dispatch(source); },
      .finalize = nullptr,
      .closure_callback = nullptr,
      .closure_marshal = nullptr,
  };
  source_ = g_source_new(&funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source_)->queue = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  // Work that runs a nested loop (a modal dialog) must not hold up the work
  // queued behind it.
  g_source_set_can_recurse(source_, TRUE);
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, nullptr);
}

MainQueue::~MainQueue() {
  close();
  g_source_unref(source_);
}

int MainQueue::dispatch(GSource* source) {
  // Woken again by any post from here on, including one that lands while
  // this turn drains.
  g_source_set_ready_time(source, -1);
  reinterpret_cast<QueueSource*>(source)->queue->run_waiting();
  return G_SOURCE_CONTINUE;
}

void MainQueue::run_waiting() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || waiting_.empty()) return;
      work = std::move(waiting_.front());
      waiting_.pop_front();
    }
    work();
  }
}

void MainQueue::post(std::function<void()> work) {
  if (on_window_thread()) {
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      closed = closed_;
    }
    if (!closed) work();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      waiting_.push_back(std::move(work));
      // Thread-safe: it wakes the window's context.
      g_source_set_ready_time(source_, 0);
      return;
    }
  }
  // Dropped here, outside the lock: it may post again as it goes.
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(waiting_);
  }
  g_source_destroy(source_);
}

}  // namespace shotharbor::shell
