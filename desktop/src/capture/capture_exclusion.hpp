#pragma once
// Keeps the window `main` out of the program's own still screenshots. X11
// cannot leave a window out of the screen's pixels, so a visible window is
// hidden for the capture and shown again (without the focus) after the last
// of any overlapping captures. Recordings do not use this: their controls
// must stay on screen.
//
//   {
//     capture::ExclusionScope hidden(app);   // waits until the window is off screen
//     run the screenshot tool;
//   }                                         // shown again when this was the last capture

#include "core/app_handle.hpp"
#include "core/main_window.hpp"

#include <chrono>
#include <optional>

namespace shotharbor::capture {

// How long a capture waits for the main thread to hide the window before it
// captures anyway.
inline constexpr std::chrono::milliseconds HIDE_WAIT{2000};

class ExclusionScope {
 public:
  // Call from a worker thread, never the main thread (it waits for it).
  explicit ExclusionScope(AppHandle& app);
  ~ExclusionScope();
  ExclusionScope(const ExclusionScope&) = delete;
  ExclusionScope& operator=(const ExclusionScope&) = delete;

  // The screen's size as the window's display knows it, read on the same
  // visit to the main thread; nothing without a window or when the main
  // thread did not come in time.
  std::optional<PhysicalSize> screen_size() const { return screen_size_; }

 private:
  AppHandle& app_;
  std::optional<PhysicalSize> screen_size_;
};

}  // namespace shotharbor::capture
