#pragma once
// Uploads what the offline queue holds: the worker thread, which makes a pass
// when one is due, and the manual sync.

#include "cloud/api.hpp"
#include "core/app_handle.hpp"
#include "library/offline_queue.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace shotharbor::offline_queue {

// After this many failed attempts the worker leaves an entry to the manual sync.
inline constexpr std::uint32_t MAX_WORKER_ATTEMPTS = 5;

// Uploads one entry with the service call of its case. A payload that cannot
// be read (or lies outside the queue folder) is Api "queue read failed: ...".
std::expected<void, api::ApiError> sync_item(AppHandle& app, const std::string& api_base, const std::string& api_key,
                                             const QueuedItem& item, const api::Timeouts& timeouts = {});

// The manual sync: uploads every entry whatever its retry count; answers how
// many were uploaded, or "Not connected to ShotHarbor".
std::expected<std::uint32_t, std::string> sync_now(AppHandle& app);

// One pass of the worker over entries with fewer than five failed attempts.
// Skipped while not connected, with an empty queue, or while `online` says
// the network is down. Request failures that never got through (no
// connection, a dropped one) do not count as attempts, while a request cut by
// its stall or answer bound does; a 2xx answer is delivered whatever its body
// (cut, stalled, oversized, not JSON) and removes the entry.
void run_worker_pass(AppHandle& app, const std::function<bool()>& online, const api::Timeouts& timeouts = {});

// The worker's next pass is due this long after the last sweep, its own or a
// manual sync's.
inline constexpr std::chrono::seconds SYNC_PERIOD{30};

// Starts the worker thread once (sets SYNC_ACTIVE); it removes the queue's
// left-overs, then makes a pass, sleeps until the next one is due and repeats
// while SYNC_ACTIVE stays set.
void start_sync_worker(AppHandle& app);
// The worker's loop on the calling thread, until SYNC_ACTIVE is cleared
// (which wakes it at once).
void run_sync_worker(AppHandle& app, const std::function<bool()>& online);
// Asks the worker for a pass now: a key was just stored.
void wake_sync_worker();

}  // namespace shotharbor::offline_queue
