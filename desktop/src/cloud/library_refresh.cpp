#include "cloud/library_refresh.hpp"

#include "cloud/auth_store.hpp"
#include "core/main_window.hpp"
#include "core/task_runtime.hpp"

#include <asio/steady_timer.hpp>

#include <memory>
#include <mutex>

namespace shotharbor::library_refresh {

namespace {

// The saves gathered for one read. It lives as long as its timer may still
// fire and its reader is being decided: a runtime that stops meanwhile drops
// it, and the next save starts afresh.
struct Burst {
  explicit Burst(AppHandle& app) : app(app), timer(app.tasks().executor()) {}
  AppHandle& app;
  asio::steady_timer timer;
};

struct Refreshes {
  std::mutex mutex;
  std::weak_ptr<Burst> gathering;
  AppHandle* reading = nullptr;
  bool again = false;
  // Saves left unread while the window was hidden.
  AppHandle* owed = nullptr;
};
Refreshes REFRESHES;

void decide(const std::shared_ptr<Burst>& burst);

// Under REFRESHES.mutex.
void start_burst(AppHandle& app, std::chrono::milliseconds gather) {
  auto burst = std::make_shared<Burst>(app);
  REFRESHES.gathering = burst;
  burst->timer.expires_after(gather);
  burst->timer.async_wait([burst](const std::error_code& error) {
    if (!error) burst->app.run_on_main([burst] { decide(burst); });
  });
}

// Runs on a task, marked as reading by decide.
void read(AppHandle& app) {
  // However the read ends, a throw included, later saves are read again.
  struct Done {
    AppHandle& app;
    ~Done() {
      std::lock_guard lock(REFRESHES.mutex);
      REFRESHES.reading = nullptr;
      if (REFRESHES.again) {
        REFRESHES.again = false;
        start_burst(app, GATHER);
      }
    }
  } done{app};
  auth_store::refresh_library_snapshot(app);
  app.emit("refresh-state", nullptr);
}

// On the main thread, which alone may ask the window: read now while it is
// shown, or owe the read to its next showing.
void decide(const std::shared_ptr<Burst>& burst) {
  AppHandle& app = burst->app;
  MainWindow* window = app.main_window();
  const bool shown = window != nullptr && window->is_visible();
  std::lock_guard lock(REFRESHES.mutex);
  REFRESHES.gathering.reset();
  if (!shown) {
    REFRESHES.owed = &app;
    return;
  }
  REFRESHES.reading = &app;
  app.tasks().spawn("library refresh", [&app] { read(app); });
}

}  // namespace

void after_save(AppHandle& app) {
  std::lock_guard lock(REFRESHES.mutex);
  if (REFRESHES.reading == &app) {
    REFRESHES.again = true;
    return;
  }
  if (auto burst = REFRESHES.gathering.lock(); burst && &burst->app == &app) return;
  start_burst(app, GATHER);
}

void when_shown(AppHandle& app) {
  std::lock_guard lock(REFRESHES.mutex);
  if (REFRESHES.owed != &app) return;
  REFRESHES.owed = nullptr;
  if (REFRESHES.reading == &app) {
    REFRESHES.again = true;
    return;
  }
  if (auto burst = REFRESHES.gathering.lock(); burst && &burst->app == &app) return;
  start_burst(app, std::chrono::milliseconds(0));
}

}  // namespace shotharbor::library_refresh
