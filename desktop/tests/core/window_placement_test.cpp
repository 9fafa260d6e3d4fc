/*
 * Checks the two calculations that place a window, with tables of cases whose label is printed on
 * failure. keep_on_monitor limits a position to the monitor's edges, and same_centre moves the
 * origin when the size changes. Both take and return logical points.
 */
#include "core/window_placement.hpp"

#include <gtest/gtest.h>

namespace shotharbor {
namespace {

TEST(WindowPlacement, TheWindowLiesWhollyOnItsMonitor) {
  struct Case {
    const char* what;
    LogicalPosition wanted;
    LogicalSize size;
    MonitorGeometry monitor;
    LogicalPosition expected;
  };
  const MonitorGeometry screen{1280, 800, 1};
  // The largest x is left edge + width / scale - window width: 1280 - 640 = 640, on the scaled
  // monitor 2880 / 2 - 640 = 800, and on the offset one 1920 + 1280 - 640 = 2560. A window too
  // large for the monitor goes to the left and top edges.
  const Case cases[] = {
      {"the panel near the tray stays where it is", {680, 24}, {320, 500}, screen, {680, 24}},
      {"the editor grown from there moves left to the edge", {680, 24}, {640, 520}, screen, {640, 24}},
      {"too low moves up", {100, 500}, {320, 540}, screen, {100, 260}},
      {"off the left and top comes back", {-30, -10}, {320, 500}, screen, {0, 0}},
      {"larger than the monitor keeps its top-left on it", {40, 24}, {1600, 900}, screen, {0, 0}},
      {"a scaled monitor counts in logical points", {1300, 24}, {640, 520}, {2880, 1800, 2}, {800, 24}},
      {"a monitor right of another has its own edges", {3000, 124}, {640, 520}, {1280, 800, 1, 1920, 100}, {2560, 124}},
      {"on a monitor right of another, not left of its edge", {1800, 124}, {320, 500}, {1280, 800, 1, 1920, 100}, {1920, 124}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_on_monitor(c.wanted, c.size, c.monitor), c.expected) << c.what;
  }
}

TEST(WindowPlacement, AResizeAboutTheCentreKeepsTheCentre) {
  struct Case {
    const char* what;
    LogicalPosition origin;
    LogicalSize before;
    LogicalSize after;
    LogicalPosition expected;
  };
  // First case: the centre is x 480 + 160 = 640 and y 150 + 250 = 400, so the new origin is 640 -
  // 210 = 430 and 400 - 310 = 90.
  const Case cases[] = {
      {"the guide's first step grows both ways", {480, 150}, {320, 500}, {420, 620}, {430, 90}},
      {"a later step shrinks both ways", {430, 90}, {420, 620}, {360, 560}, {460, 120}},
      {"the same size stays", {460, 120}, {360, 560}, {360, 560}, {460, 120}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_centre(c.origin, c.before, c.after), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace shotharbor
