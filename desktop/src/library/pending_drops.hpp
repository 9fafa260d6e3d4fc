#pragma once
// Files the system asked us to open, held until they can be ingested: at
// start-up, right after they arrive, and again after a sign-in stores a key.
// The list lives for the process only.
//
//   pending_drops::enqueue(paths);
//   pending_drops::flush(app);

#include "core/app_handle.hpp"

#include <string>
#include <vector>

namespace shotharbor::pending_drops {

// Paths in arrival order, no two equal ("a//b" and "a/b/" are "a/b").
struct PendingDropQueue {
  std::vector<std::string> paths;
};

// Appends each path unless an equal one is already held.
void enqueue(const std::vector<std::string>& paths);

// Takes every held path, leaving the list empty.
std::vector<std::string> take_all();

// Hands every held path to one ingest task of opened files and returns at
// once; with nothing held it does nothing.
void flush(AppHandle& app);

}  // namespace shotharbor::pending_drops
