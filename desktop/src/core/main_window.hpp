#pragma once
// What the core may do with the window `main`, without knowing GTK. Every
// operation runs on the main thread; a failed one is passed over.

#include <cstdint>
#include <optional>

namespace shotharbor {

struct MonitorGeometry {
  double width = 0;   // physical pixels
  double height = 0;  // physical pixels
  double scale = 1;
  // Where the monitor starts in the desktop, physical pixels: a primary
  // monitor need not be the top-left one.
  double x = 0;
  double y = 0;
};

struct PhysicalSize {
  double width = 0;
  double height = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual std::optional<MonitorGeometry> primary_monitor() = 0;
  virtual std::optional<PhysicalSize> outer_size() = 0;
  // The whole screen (all monitors together, as a still screenshot holds it),
  // physical pixels.
  virtual std::optional<PhysicalSize> screen_size() { return std::nullopt; }
  virtual void set_position(double x, double y) = 0;  // logical points, desktop coordinates
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
  // The focus for a user's action: a window manager that prevents focus
  // stealing honours the request only with the time of the triggering event
  // (an X server time; 0 when there is none).
  virtual void set_focus_at(std::uint32_t event_time) {
    (void)event_time;
    set_focus();
  }
  virtual void hide() = 0;
  // Mapped on the display, not merely asked to show, and not minimised.
  virtual bool is_visible() = 0;
  // Hides the window for a screenshot and returns once the display no longer
  // shows it (X11 has no way to leave a window out of the screen's pixels).
  virtual void hide_for_capture() { hide(); }
  // Brings it back after the screenshot without taking the keyboard focus.
  virtual void show_without_focus() { show(); }
};

}  // namespace shotharbor
