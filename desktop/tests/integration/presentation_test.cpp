#include "integration/presentation.hpp"

#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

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
      // Larger than the monitor: never off its top-left corner, centred or not.
      {{1280, 800, 1}, {1600, 900}, true, {0, 0}},
      {{1280, 800, 1}, {1600, 900}, false, {0, 0}},
      // Near the tray a wide window on a small screen moves left until its
      // right edge is on the screen.
      {{1024, 768, 1}, {640, 520}, false, {384, 24}},
      {{1280, 800, 1}, {0, 0}, true, {640, 400}},
      // A primary monitor right of another one: its origin counts.
      {{2880, 1800, 2, 1920, 0}, {640, 960}, true, {1520, 210}},
      {{1280, 800, 1, 1920, 100}, {320, 480}, false, {2600, 124}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presentation_position(c.monitor, c.window, c.centered), c.expected)
        << c.monitor.width << "x" << c.monitor.height << "+" << c.monitor.x << " centered=" << c.centered;
  }
}

// A window that records what was done to it, and becomes visible only after
// a number of presentations (the display may be slow to map it).
class RecordingWindow final : public MainWindow {
 public:
  std::optional<MonitorGeometry> primary_monitor() override { return MonitorGeometry{1280, 800, 1}; }
  std::optional<PhysicalSize> outer_size() override { return PhysicalSize{320, 480}; }
  void set_position(double x, double y) override { log.push_back("move " + std::to_string(int(x)) + "," + std::to_string(int(y))); }
  void unminimize() override { log.push_back("unminimize"); }
  void show() override {
    log.push_back("show");
    ++shows;
  }
  void set_focus() override { log.push_back("focus"); }
  void set_focus_at(std::uint32_t time) override { log.push_back("focus@" + std::to_string(time)); }
  void hide() override {}
  bool is_visible() override { return visible_after > 0 && shows >= visible_after; }

  std::vector<std::string> log;
  int shows = 0;
  int visible_after = 0;  // 0: never
};

class AppWithWindow : public test_support::FakeApp {
 public:
  MainWindow* main_window() override { return &window; }
  RecordingWindow window;
};

TEST(WindowPresentation, MovesRestoresShowsAndFocusesWithTheEventTime) {
  AppWithWindow app;
  present_main_window(app, false, 4242);
  app.pump_until([&] { return !app.window.log.empty(); });
  EXPECT_EQ(app.window.log, (std::vector<std::string>{"move 680,24", "unminimize", "show", "focus@4242"}));
}

TEST(FirstRunPresentation, EmitsOnceWhenTheWindowIsVisible) {
  AppWithWindow app;
  app.window.visible_after = 2;
  schedule_first_run_present(app, [] { return true; });
  ASSERT_TRUE(app.pump_until([&] { return !app.events_named("show-onboarding-window").empty(); }));
  EXPECT_EQ(app.window.shows, 2);
  app.pump_until([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_EQ(app.events_named("show-onboarding-window").size(), 1u);
}

TEST(FirstRunPresentation, GivesUpAfterSixAttemptsAndStopsWhenOnboardingEnds) {
  AppWithWindow never;
  schedule_first_run_present(never, [] { return true; });
  never.pump_until([] { return false; }, std::chrono::milliseconds(9500));
  EXPECT_EQ(never.window.shows, 6);
  EXPECT_TRUE(never.events_named("show-onboarding-window").empty());

  AppWithWindow finished;
  std::atomic<int> asked = 0;
  schedule_first_run_present(finished, [&] { return ++asked < 3; });
  finished.pump_until([&] { return asked >= 3; });
  finished.pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(finished.window.shows, 2);
}

}  // namespace
}  // namespace shotharbor::tray
