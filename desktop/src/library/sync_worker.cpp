#include "library/sync_worker.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/library_refresh.hpp"
#include "core/logging.hpp"
#include "core/run_flags.hpp"
#include "core/state.hpp"
#include "library/reachability.hpp"
#include "util/overloaded.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace shotharbor::offline_queue {

namespace fs = std::filesystem;

namespace {

using util::Overloaded;

// The worker and the manual sync never sweep at the same time, so an entry
// is not uploaded twice.
std::mutex& sync_mutex() {
  static std::mutex mutex;
  return mutex;
}

using Clock = std::chrono::steady_clock;

// When the worker's next pass is due.
struct WorkerSchedule {
  std::atomic<bool> pass_wanted{false};
  std::atomic<Clock::rep> last_sweep_ticks{0};

  void swept() { last_sweep_ticks = Clock::now().time_since_epoch().count(); }
  Clock::time_point last_sweep() const { return Clock::time_point(Clock::duration(last_sweep_ticks.load())); }
};
WorkerSchedule& worker_schedule() {
  static WorkerSchedule schedule;
  return schedule;
}

void emit_status(AppHandle& app, std::string_view status, std::size_t count) {
  nlohmann::ordered_json payload;
  payload["status"] = status;
  payload["count"] = count;
  app.emit("sync-status", payload);
}

void emit_end_of_pass(AppHandle& app) {
  const auto left = load_queue().size();
  emit_status(app, left > 0 ? "pending" : "idle", left);
}

struct Account {
  std::string api_base;
  std::string api_key;
};

std::optional<Account> connected_account(AppHandle& app) {
  auto state = app.shared().app.lock();
  if (!state->connected || !state->api_key) return std::nullopt;
  return Account{state->api_base, *state->api_key};
}

std::expected<api::FileContent, api::ApiError> readable_payload(const std::string& data_path) {
  auto fd = open_payload(data_path);
  if (!fd) return std::unexpected(api::ApiError::api(fmt::format("queue read failed: {}", fd.error())));
  ::close(*fd);
  return api::FileContent{fs::path(data_path)};
}

}  // namespace

std::expected<void, api::ApiError> sync_item(AppHandle&, const std::string& api_base, const std::string& api_key,
                                             const QueuedItem& item, const api::Timeouts& timeouts) {
  auto done = [](const auto& answer) -> std::expected<void, api::ApiError> {
    if (!answer) return std::unexpected(answer.error());
    return {};
  };
  // Payloads are streamed from disk rather than read whole: videos can be large.
  return std::visit(
      Overloaded{
          [&](const QueuedScreenshot& c) -> std::expected<void, api::ApiError> {
            auto content = readable_payload(c.data_path);
            if (!content) return std::unexpected(content.error());
            return done(api::upload_screenshot(api_base, api_key, *content, c.filename, std::nullopt, item.is_private,
                                                 timeouts));
          },
          [&](const QueuedVideo& c) -> std::expected<void, api::ApiError> {
            auto content = readable_payload(c.data_path);
            if (!content) return std::unexpected(content.error());
            return done(api::upload_video(api_base, api_key, c.filename, *content, item.is_private, timeouts));
          },
          [&](const QueuedFile& c) -> std::expected<void, api::ApiError> {
            auto content = readable_payload(c.data_path);
            if (!content) return std::unexpected(content.error());
            return done(api::upload_file(api_base, api_key, c.filename, c.mime_type, *content, item.is_private, timeouts));
          },
          [&](const QueuedLink& c) -> std::expected<void, api::ApiError> {
            return done(api::create_link_item(api_base, api_key, c.url, c.title, item.is_private, timeouts));
          },
          [&](const QueuedText& c) -> std::expected<void, api::ApiError> {
            return done(api::create_text_item(api_base, api_key, c.content, c.title, item.is_private, timeouts));
          },
      },
      item.item_type);
}

std::expected<std::uint32_t, std::string> sync_now(AppHandle& app) {
  auto account = connected_account(app);
  if (!account) return std::unexpected("Not connected to ShotHarbor");
  std::lock_guard sweep(sync_mutex());
  std::uint32_t uploaded = 0;
  for (const auto& item : load_queue()) {
    auto result = sync_item(app, account->api_base, account->api_key, item);
    if (result) {
      (void)remove_from_queue(item.id);
      ++uploaded;
    } else if (result.error().kind == api::ApiErrorKind::Unauthorized) {
      auth_store::mark_needs_reconnect(app);
      break;
    }
  }
  emit_end_of_pass(app);
  worker_schedule().swept();
  if (uploaded > 0) library_refresh::after_save(app);
  return uploaded;
}

void run_worker_pass(AppHandle& app, const std::function<bool()>& online, const api::Timeouts& timeouts) {
  auto account = connected_account(app);
  if (!account) return;
  std::lock_guard sweep(sync_mutex());
  auto items = load_queue();
  if (items.empty()) return;
  // Offline, every attempt would fail; the probe is asked only when there is
  // something to send.
  if (!online()) return;
  emit_status(app, "syncing", items.size());
  bool sent = false;
  for (const auto& item : items) {
    if (item.retry_count >= MAX_WORKER_ATTEMPTS) continue;
    auto result = sync_item(app, account->api_base, account->api_key, item, timeouts);
    if (result) {
      (void)remove_from_queue(item.id);
      sent = true;
      continue;
    }
    if (result.error().kind == api::ApiErrorKind::Unauthorized) {
      auth_store::mark_needs_reconnect(app);
      break;
    }
    // A request that never got through (no connection, a dropped one) says
    // nothing about the entry. One cut by a bound (the line stopped moving,
    // or no answer came in time) did reach the service and counts, or the
    // entry would be sent on every pass for ever.
    const auto& error = result.error();
    if (error.kind == api::ApiErrorKind::Request && !error.cut_by_bound && error.message != api::BUILDER_ERROR) {
      continue;
    }
    (void)raise_retry_count(item.id);
  }
  emit_end_of_pass(app);
  if (sent) library_refresh::after_save(app);
}

void run_sync_worker(AppHandle& app, const std::function<bool()>& online) {
  auto& schedule = worker_schedule();
  while (SYNC_ACTIVE.load()) {
    schedule.pass_wanted = false;
    run_worker_pass(app, online);
    schedule.swept();
    // Sleeps until the pass is due, a pass is asked for or the flag is
    // cleared; a manual sync in between moves the due time on.
    for (;;) {
      const auto seen = SYNC_ACTIVE.nudges();
      if (!SYNC_ACTIVE.load() || schedule.pass_wanted.load()) break;
      const auto due = schedule.last_sweep() + SYNC_PERIOD;
      if (Clock::now() >= due) break;
      SYNC_ACTIVE.wait_until(due, seen);
    }
  }
}

void wake_sync_worker() {
  worker_schedule().pass_wanted = true;
  SYNC_ACTIVE.nudge();
}

void start_sync_worker(AppHandle& app) {
  if (SYNC_ACTIVE.exchange(true)) return;
  // The handle lives as long as the process; the thread is never joined.
  try {
    std::thread([&app] {
      // Once per start, off the main thread: what a crash of the last run left.
      remove_left_overs();
      // That read the index: the window's count of queued entries is known now.
      app.emit("refresh-state", nullptr);
      run_sync_worker(app, [] { return is_online(); });
    }).detach();
  } catch (const std::system_error& error) {
    // Without its worker the queue would only ever grow.
    logging::record_panic(fmt::format("could not start the offline sync worker: {}", error.what()));
    std::abort();
  }
}

}  // namespace shotharbor::offline_queue
