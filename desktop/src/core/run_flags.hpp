#pragma once
// The process-wide run flags: set and read without locks by the main thread,
// the workers and the quit path.

#include "util/wake_flag.hpp"

#include <atomic>

namespace shotharbor {

// A quit was requested (tray Quit, the quit command, the smoke test, uninstall).
inline std::atomic<bool> SHOULD_EXIT{false};
// The deferred start has run.
inline std::atomic<bool> TRAY_INITIALIZED{false};
// The background workers run while their flag is set.
// Clearing it wakes the sync worker from its wait.
inline util::WakeFlag SYNC_ACTIVE{false};
inline std::atomic<bool> WATCHER_ACTIVE{false};
inline std::atomic<bool> CLIPBOARD_MONITORING{false};

}  // namespace shotharbor
