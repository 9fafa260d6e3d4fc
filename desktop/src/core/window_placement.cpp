#include "core/window_placement.hpp"

#include <algorithm>

namespace shotharbor {

namespace {

double keep_within(double start, double length, double area_start, double area_length) {
  // The far edge first, so that a window longer than the area keeps its start
  // on it rather than its end.
  return std::max(std::min(start, area_start + area_length - length), area_start);
}

}  // namespace

LogicalPosition keep_on_monitor(LogicalPosition wanted, LogicalSize size, const MonitorGeometry& monitor) {
  const double scale = monitor.scale > 0 ? monitor.scale : 1;
  return {keep_within(wanted.x, size.width, monitor.x / scale, monitor.width / scale),
          keep_within(wanted.y, size.height, monitor.y / scale, monitor.height / scale)};
}

LogicalPosition same_centre(LogicalPosition origin, LogicalSize before, LogicalSize after) {
  return {origin.x + (before.width - after.width) / 2, origin.y + (before.height - after.height) / 2};
}

}  // namespace shotharbor
