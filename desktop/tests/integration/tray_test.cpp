#include "integration/tray.hpp"

#include <gtest/gtest.h>

namespace shotharbor::tray {
namespace {

TEST(WindowPresentation, PositionOnThePrimaryMonitor) {
  struct Case {
    MonitorGeometry monitor;
    PhysicalSize window;
    bool centered;
    LogicalPosition expected;
  };
  const Case cases[] = {
      {{2880, 1800, 2}, {640, 960}, true, {560, 210}},
      {{2880, 1800, 2}, {640, 960}, false, {760, 24}},
      // Larger than the monitor: centred never goes off the top-left corner...
      {{1280, 800, 1}, {1600, 900}, true, {0, 0}},
      // ...but near the tray the position is used as computed.
      {{1280, 800, 1}, {1600, 900}, false, {40, 24}},
      {{1280, 800, 1}, {0, 0}, true, {640, 400}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presentation_position(c.monitor, c.window, c.centered), c.expected)
        << c.monitor.width << "x" << c.monitor.height << " centered=" << c.centered;
  }
}

}  // namespace
}  // namespace shotharbor::tray
