#include "capture/capture_exclusion.hpp"

#include "core/main_window.hpp"

#include <future>
#include <memory>

namespace shotharbor::capture {

namespace {

// Touched on the main thread only: how many captures are under way, and
// whether the first of them hid the window (so the last shows it again).
struct Exclusion {
  int active = 0;
  bool hidden_by_us = false;
};
Exclusion EXCLUSION;

}  // namespace

ExclusionScope::ExclusionScope(AppHandle& app) : app_(app) {
  auto hidden = std::make_shared<std::promise<std::optional<PhysicalSize>>>();
  auto done = hidden->get_future();
  app_.run_on_main([&app = app_, hidden] {
    MainWindow* window = app.main_window();
    if (EXCLUSION.active++ == 0) {
      if (window != nullptr && window->is_visible()) {
        window->hide_for_capture();
        EXCLUSION.hidden_by_us = true;
      }
    }
    // The display is open here already: no connection of its own to ask.
    hidden->set_value(window != nullptr ? window->screen_size() : std::nullopt);
  });
  // A busy main thread must not hold the capture up for good.
  if (done.wait_for(HIDE_WAIT) == std::future_status::ready) screen_size_ = done.get();
}

ExclusionScope::~ExclusionScope() {
  app_.run_on_main([&app = app_] {
    if (--EXCLUSION.active > 0 || !EXCLUSION.hidden_by_us) return;
    EXCLUSION.hidden_by_us = false;
    if (MainWindow* window = app.main_window()) window->show_without_focus();
  });
}

}  // namespace shotharbor::capture
