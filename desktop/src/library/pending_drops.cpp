/*
 * Keeps paths of opened files in one process-wide list behind a lock. enqueue adds to it, and
 * flush drains it through take_all and spawns one background ingest for the batch.
 */
#include "library/pending_drops.hpp"

#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "library/file_ingest.hpp"
#include "library/file_types.hpp"

#include <algorithm>
#include <utility>

namespace shotharbor::pending_drops {

namespace {

Locked<PendingDropQueue>& PENDING() {
  static Locked<PendingDropQueue> pending;
  return pending;
}

}  // namespace

void enqueue(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto pending = PENDING().lock();
  for (const auto& path : paths) {
    const auto components = file_types::path_components(path);
    // Compares path components rather than text, against paths added earlier in this same call
    // too, so a repeat within one batch is dropped.
    const bool held = std::ranges::any_of(
        pending->paths, [&](const std::string& other) { return file_types::path_components(other) == components; });
    if (!held) pending->paths.push_back(path);
  }
}

std::vector<std::string> take_all() {
  auto pending = PENDING().lock();
  return std::exchange(pending->paths, {});
}

void flush(AppHandle& app) {
  // take_all releases the lock as it returns, so an enqueue during the ingest doesn't wait and its
  // paths stay for the next flush.
  auto paths = take_all();
  if (paths.empty()) return;
  app.tasks().spawn("ingest opened files", [&app, paths = std::move(paths)] {
    (void)file_ingest::ingest_paths(app, paths, file_ingest::IngestSource::ColdStart);
  });
}

}  // namespace shotharbor::pending_drops
