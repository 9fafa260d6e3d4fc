#include "cloud/library_refresh.hpp"

#include "cloud/auth_store.hpp"
#include "core/task_runtime.hpp"

#include <asio/steady_timer.hpp>

#include <memory>
#include <mutex>

namespace shotharbor::library_refresh {

namespace {

// The saves gathered for one read. It lives as long as its timer may still
// fire: a runtime that stops meanwhile drops it, and the next save starts
// afresh.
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
};
Refreshes REFRESHES;

void read(AppHandle& app);

// Under REFRESHES.mutex.
void start_burst(AppHandle& app) {
  auto burst = std::make_shared<Burst>(app);
  REFRESHES.gathering = burst;
  burst->timer.expires_after(GATHER);
  burst->timer.async_wait([burst](const std::error_code& error) {
    if (error) return;
    // The read waits for the service, so it runs on the blocking pool; the
    // burst gathers saves until the read begins.
    burst->app.tasks().spawn("library refresh", [burst] { read(burst->app); });
  });
}

void read(AppHandle& app) {
  {
    std::lock_guard lock(REFRESHES.mutex);
    REFRESHES.gathering.reset();
    REFRESHES.reading = &app;
  }
  // However the read ends, a throw included, later saves are read again.
  struct Done {
    AppHandle& app;
    ~Done() {
      std::lock_guard lock(REFRESHES.mutex);
      REFRESHES.reading = nullptr;
      if (REFRESHES.again) {
        REFRESHES.again = false;
        start_burst(app);
      }
    }
  } done{app};
  auth_store::refresh_library_snapshot(app);
  app.emit("refresh-state", nullptr);
}

}  // namespace

void after_save(AppHandle& app) {
  std::lock_guard lock(REFRESHES.mutex);
  if (REFRESHES.reading == &app) {
    REFRESHES.again = true;
    return;
  }
  if (auto burst = REFRESHES.gathering.lock(); burst && &burst->app == &app) return;
  start_burst(app);
}

}  // namespace shotharbor::library_refresh
