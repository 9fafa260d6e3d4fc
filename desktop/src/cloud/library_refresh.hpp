#pragma once
// After a save reached the library, the panel's item count and Recent list
// are read again from the service, in the background: the saves of a burst
// (a batch of files, a few quick captures) share one read, and the page hears
// `refresh-state` once it is in AppState. Only someone looking at the window
// sees those figures: while it is hidden (a queue drain, a watched folder)
// the saves cost the service nothing more, and one read follows when the
// window is next shown.

#include "core/app_handle.hpp"

#include <chrono>

namespace shotharbor::library_refresh {

// How long a first save waits for others to join its read.
inline constexpr std::chrono::milliseconds GATHER{1000};

// A save succeeded. Any thread; returns at once. A save while a read runs
// brings one more read after it, since that read may have begun before the
// service had the item.
void after_save(AppHandle& app);

// The window has been brought up. Main thread; returns at once. Reads the
// figures when saves were left unread while it was hidden.
void when_shown(AppHandle& app);

}  // namespace shotharbor::library_refresh
