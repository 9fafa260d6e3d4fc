#pragma once
// Where the window `main` may stand: wholly on a monitor. Placed near the
// tray, a wide view (the annotation editor is twice the panel's width) would
// otherwise have its right side, and the buttons there, off a small screen.

#include "core/main_window.hpp"

namespace shotharbor {

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// The top-left corner nearest to `wanted` at which a window of `size` lies
// entirely on `monitor`, moved left and up as needed; a window larger than
// the monitor keeps its top-left corner on it. Logical points, desktop
// coordinates.
LogicalPosition keep_on_monitor(LogicalPosition wanted, LogicalSize size, const MonitorGeometry& monitor);

// The top-left corner at which a window of `after` has the centre that a
// window of `before` at `origin` has.
LogicalPosition same_centre(LogicalPosition origin, LogicalSize before, LogicalSize after);

}  // namespace shotharbor
