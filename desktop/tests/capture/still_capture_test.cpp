// The still screenshot run with fake tools first on PATH: this platform's
// maim form and the macOS screencapture form, each mode's argument list, the
// ways a run ends (cancelled, tool error, no or empty image), and the
// temporary folder left empty every time.

#include "capture/still_capture.hpp"

#include "capture_world.hpp"
#include "core/main_window.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace shotharbor::capture {
namespace {

using platform::CaptureMode;
using test_support::CaptureWorld;
using test_support::read_bytes;

// Drives take_still with shell scripts in place of maim and screencapture and checks the image
// bytes, the error and that no temporary file is left. A test writes its script into the world's
// bin folder, runs the capture off the main thread or as a spawned task, and judges the result
// once it has ended. The window tests use an app whose window logs its calls, and pump that app
// until the log or a flag shows the awaited state. macos_tool selects the screencapture arguments
// with a cancelled check that is constantly false, so there a cancelled run shows by its missing
// or empty image.
StillTool macos_tool() {
  return StillTool{.call = platform::macos::screencapture_call, .cancelled = [](const platform::ProcessResult&) {
                     return false;
                   }};
}

// GoogleTest builds a new fixture for each test, so the scripts and temporary files of one test do
// not reach the next.
class StillCapture : public ::testing::Test {
 protected:
  // Each image name is new, lies in the private temporary folder and is gone
  // afterwards.
  void expect_temp_folder_empty() { EXPECT_TRUE(world.temp_files().empty()); }
  CaptureWorld world;
};

TEST_F(StillCapture, EachModeRunsMaimWithItsArgumentsAndAnswersThePng) {
  world.fake_maim_writing(test_support::text_png_path());
  const std::string png = read_bytes(test_support::text_png_path());
  struct Case {
    const char* mode;
    const char* args;
  };
  // The last row differs from the first only in its capital letter, yet gets the region arguments:
  // mode names are matched in exact case and this unknown one falls back to region.
  for (const Case& c : {Case{"screen", "-u"}, Case{"window", "-s -t 9999999 -u"}, Case{"region", "-s -u"},
                        Case{"Screen", "-s -u"}}) {
    SCOPED_TRACE(c.mode);
    auto taken = world.off_main([&] { return take_still(world.app, platform::capture_mode(c.mode)); });
    ASSERT_TRUE(taken) << taken.error().to_string();
    EXPECT_EQ(*taken, png);
    const std::string args = read_bytes(world.bin.path() / "maim.args");
    // The image must lie in a folder named after the user id: for id 1000 the path begins with the
    // temporary folder, then shotharbor-1000/shotharbor-.
    const std::string folder = (world.tmp.path() / fmt::format("shotharbor-{}", ::getuid())).string();
    EXPECT_TRUE(args.starts_with(std::string(c.args) + " " + folder + "/shotharbor-")) << args;
    // The image path is the last argument, with only the newline of the recorded line after it.
    // The scripts in the other tests rely on that position to find where to write.
    EXPECT_TRUE(args.ends_with(".png\n")) << args;
    expect_temp_folder_empty();
  }
}

TEST_F(StillCapture, MaimEndingsAreJudged) {
  struct Case {
    const char* label;
    std::string script;
    std::optional<std::string> error;  // nothing: success
  };
  const std::string png = test_support::text_png_path().string();
  // The loop "for last; do :; done" walks the arguments and leaves the final one, the image path,
  // in $last. A run that exits with 0 but leaves no image counts as cancelled, just like maim's
  // own cancel message. Other failures pass stderr on unchanged, newline included, so a run killed
  // by a signal without printing gives an empty text. Output on stderr alone does not make a run
  // fail.
  const Case cases[] = {
      {"escape", "echo 'Selection was cancelled by keystroke or right-click.' >&2; exit 1", CAPTURE_CANCELLED},
      {"no image written", "exit 0", CAPTURE_CANCELLED},
      {"image removed", "for last; do :; done; rm \"$last\"", CAPTURE_CANCELLED},
      {"tool error", "echo 'Failed to open X display' >&2; exit 1", "Failed to open X display\n"},
      {"signal", "kill -TERM $$", ""},
      {"compositor warning on success", "for last; do :; done; echo 'Warning: compositor' >&2; cat '" + png + "' > \"$last\"",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.bin.script("maim", c.script);
    auto taken = world.off_main([&] { return take_still(world.app, CaptureMode::Region); });
    if (c.error) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error(), CaptureError::capture_failed(*c.error));
    } else {
      EXPECT_TRUE(taken);
    }
    expect_temp_folder_empty();
  }
}

TEST_F(StillCapture, HostileToolsFailWithAClearErrorAndNothingIsKept) {
  struct Case {
    const char* label;
    CaptureMode mode;
    std::string script;
    const char* error;
  };
  const std::string png = test_support::text_png_path().string();
  const std::string write = "for last; do :; done; ";
  // The rows break the limits set on the tool below or deliver unusable bytes: 70000 bytes exceed
  // the 65536 allowed for the file, a 30-second sleep outlasts the 500 ms timeout, and the
  // 479-pixel-wide fixture does not fit a screen 400 wide although its height does.
  const Case cases[] = {
      {"floods its output", CaptureMode::Screen, "cat /dev/zero", TOO_MUCH_OUTPUT},
      {"floods its output while selecting", CaptureMode::Region, "cat /dev/zero", TOO_MUCH_OUTPUT},
      {"writes a file larger than any screenshot", CaptureMode::Screen,
       write + "head -c 70000 /dev/zero > \"$last\"", TOO_MUCH_OUTPUT},
      {"hangs on the whole screen", CaptureMode::Screen, "sleep 30", SCREEN_CAPTURE_STUCK},
      {"writes a truncated image", CaptureMode::Screen, write + "head -c 5000 '" + png + "' > \"$last\"",
       UNREADABLE_SCREENSHOT},
      {"writes random bytes", CaptureMode::Window, write + "head -c 4096 /dev/urandom > \"$last\"",
       UNREADABLE_SCREENSHOT},
      {"writes an image larger than the screen", CaptureMode::Screen, write + "cat '" + png + "' > \"$last\"",
       UNREADABLE_SCREENSHOT},
  };
  // Only the limits are narrowed; the command stays the default one, which runs maim.
  StillTool tool;
  tool.max_image_bytes = 65536;
  tool.screen_timeout = std::chrono::milliseconds(500);
  tool.screen_size = [] { return platform::PixelSize{400, 300}; };  // the fixture is 479 x 236
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.bin.script("maim", c.script);
    const auto started = std::chrono::steady_clock::now();
    auto taken = world.off_main([&] { return take_still(world.app, c.mode, tool); });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().to_string(), std::string("Screen capture failed: ") + c.error);
    // A sleep of 30 seconds or an endless flood left to itself would pass this mark, so it shows
    // that the limits ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    expect_temp_folder_empty();
  }
  // The same image within the screen's size is taken.
  tool.screen_size = [] { return platform::PixelSize{479, 236}; };
  // Width and height equal to the screen's are accepted, so the size limit is inclusive. The
  // 65536-byte limit still applies here, and the fixture stays within it.
  world.fake_maim_writing(png);
  auto taken = world.off_main([&] { return take_still(world.app, CaptureMode::Screen, tool); });
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(*taken, read_bytes(png));
}

TEST_F(StillCapture, MissingToolIsTheSystemsStartError) {
  // PATH is reduced to the fake folder, where this test puts no maim, so a copy installed on the
  // machine cannot be found and the start itself fails.
  test_support::ScopedEnv only_fakes("PATH", world.bin.path().string());
  auto taken = world.off_main([&] { return take_still(world.app, CaptureMode::Screen); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "Screen capture failed: No such file or directory (os error 2)");
  expect_temp_folder_empty();
}

TEST_F(StillCapture, MacosScreencaptureFormWithAFakeTool) {
  const std::string png = test_support::text_png_path().string();
  const std::string args_file = (world.bin.path() / "screencapture.args").string();
  struct Case {
    const char* label;
    CaptureMode mode;
    std::string script;
    const char* args;
    std::optional<std::string> error;
  };
  // Each script records its arguments before doing anything else, so they can be checked for the
  // failing runs as well.
  const std::string write = "for last; do :; done; echo \"$@\" > '" + args_file + "'; ";
  // Window and region add -i, the whole screen does not. An image path left empty by ": >" counts
  // as cancelled, the same as a removed file, even in the screen mode. The last row's message is
  // replaced by STALE_PERMISSION_TEXT, whereas the maim test above sees an ordinary tool error
  // passed through as printed.
  const Case cases[] = {
      {"screen", CaptureMode::Screen, write + "cat '" + png + "' > \"$last\"", "-x -t png", std::nullopt},
      {"window", CaptureMode::Window, write + "cat '" + png + "' > \"$last\"", "-i -w -x -t png", std::nullopt},
      {"region", CaptureMode::Region, write + "cat '" + png + "' > \"$last\"", "-i -x -t png", std::nullopt},
      {"escape leaves no file", CaptureMode::Region, write + "rm -f \"$last\"", "-i -x -t png", CAPTURE_CANCELLED},
      {"empty file", CaptureMode::Screen, write + ": > \"$last\"", "-x -t png", CAPTURE_CANCELLED},
      {"stale permission", CaptureMode::Screen,
       write + "echo 'screencapture: could not create image from display' >&2; exit 1", "-x -t png",
       STALE_PERMISSION_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.bin.script("screencapture", c.script);
    auto taken = world.off_main([&] { return take_still(world.app, c.mode, macos_tool()); });
    EXPECT_TRUE(read_bytes(args_file).starts_with(std::string(c.args) + " ")) << read_bytes(args_file);
    if (c.error) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error(), CaptureError::capture_failed(*c.error));
    } else {
      ASSERT_TRUE(taken) << taken.error().to_string();
      EXPECT_EQ(*taken, read_bytes(png));
    }
    expect_temp_folder_empty();
  }
  // Pins the length of the text, so a rewording that changes it has to be repeated here.
  EXPECT_EQ(std::string(STALE_PERMISSION_TEXT).size(), 215u);
}

// A window the user sees is hidden for the capture and shown again without
// the focus after the last of two overlapping captures.
class RecordingWindow : public MainWindow {
 public:
  std::optional<MonitorGeometry> primary_monitor() override { return std::nullopt; }
  std::optional<PhysicalSize> outer_size() override { return std::nullopt; }
  void set_position(double, double) override {}
  void unminimize() override {}
  void show() override { log.push_back("show"); visible = true; }
  void set_focus() override { log.push_back("focus"); }
  void hide() override { log.push_back("hide"); visible = false; }
  // Answers from the flag that hide_for_capture clears and show_without_focus sets, so a capture
  // starting while another runs finds the window already hidden.
  bool is_visible() override { return visible; }
  void hide_for_capture() override { log.push_back("hide_for_capture"); visible = false; }
  void show_without_focus() override { log.push_back("show_without_focus"); visible = true; }
  std::optional<PhysicalSize> screen_size() override { return screen; }
  std::vector<std::string> log;
  bool visible = true;
  // Empty means the display's size is unknown; a test sets it to limit the image size that is
  // accepted.
  std::optional<PhysicalSize> screen;
};

// Hands out its own window, so take_still called with this app acts on a log the test can read.
class AppWithWindow : public test_support::FakeApp {
 public:
  MainWindow* main_window() override { return &window; }
  RecordingWindow window;
};

TEST_F(StillCapture, VisibleWindowIsHiddenAroundOverlappingCaptures) {
  AppWithWindow app;
  const std::string gate = (world.tmp.path() / "gate").string();
  // Each capture waits until the test lets it finish.
  world.bin.script("maim", "for last; do :; done; while [ ! -e '" + gate + "' ]; do sleep 0.02; done; cat '" +
                               test_support::text_png_path().string() + "' > \"$last\"");
  // Raised by the spawned tasks and read here while pumping, hence atomic. The tasks refer to it
  // and to app, so the test waits for the count before going on.
  std::atomic<int> done = 0;
  for (int i = 0; i < 2; ++i) {
    app.tasks().spawn("capture", [&] {
      EXPECT_TRUE(take_still(app, CaptureMode::Screen));
      ++done;
    });
  }
  ASSERT_TRUE(app.pump_until([&] { return !app.window.log.empty(); }));
  // Gives the second capture time to start while the gate is closed; the pump after it, whose
  // condition is constantly false, runs its full 100 ms. A single entry in the log then shows that
  // the second capture did not hide the window again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  app.pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(app.window.log, std::vector<std::string>{"hide_for_capture"});
  // The temporary stream is closed at the end of the statement, so the file exists from here on
  // and both waiting scripts can finish.
  std::ofstream(gate).put('1');
  // Waits for the log as well as the count, since the window may be shown only after both tasks
  // have raised done.
  ASSERT_TRUE(app.pump_until([&] { return done == 2 && app.window.log.size() == 2; }));
  EXPECT_EQ(app.window.log, (std::vector<std::string>{"hide_for_capture", "show_without_focus"}));

  // A hidden window stays hidden.
  app.window.log.clear();
  app.window.visible = false;
  // The gate file still exists, so this capture's script does not wait.
  app.tasks().spawn("capture", [&] {
    EXPECT_TRUE(take_still(app, CaptureMode::Screen));
    ++done;
  });
  ASSERT_TRUE(app.pump_until([&] { return done == 3; }));
  // Pumps a little longer after the capture has ended, so that a late hide or show would still
  // reach the log.
  app.pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(app.window.log.empty());
}

// No tool is given the screen's size: it is the one the window's display
// reports, and an image larger than it is refused.
TEST_F(StillCapture, TheScreenSizeIsTheWindowDisplays) {
  AppWithWindow app;
  world.fake_maim_writing(test_support::text_png_path());  // 479 x 236
  struct Case {
    std::optional<PhysicalSize> screen;
    bool taken;
  };
  // Each dimension counts by itself: the 479 x 236 image fails against 400 x 300 by its width and
  // against 479 x 200 by its height, passes at equal size, and passes when no size is known.
  for (const Case& c : {Case{PhysicalSize{400, 300}, false}, Case{PhysicalSize{479, 200}, false},
                        Case{PhysicalSize{479, 236}, true}, Case{std::nullopt, true}}) {
    SCOPED_TRACE(c.screen ? fmt::format("{} x {}", c.screen->width, c.screen->height) : "no size");
    app.window.screen = c.screen;
    // The optional gives the variable a state before the task fills it; *taken is the capture's
    // own result. It is written before the atomic done is set, so reading it after the wait sees
    // the finished value.
    std::optional<std::expected<std::string, CaptureError>> taken;
    std::atomic<bool> done = false;
    app.tasks().spawn("capture", [&] {
      taken = take_still(app, CaptureMode::Screen);
      done = true;
    });
    ASSERT_TRUE(app.pump_until([&] { return done.load(); }));
    if (c.taken) {
      EXPECT_TRUE(*taken) << taken->error().to_string();
    } else {
      ASSERT_FALSE(*taken);
      EXPECT_EQ(taken->error(), CaptureError::capture_failed(UNREADABLE_SCREENSHOT));
    }
  }
}

TEST_F(StillCapture, AStuckScreenCaptureEndsAndShowsTheWindowAgain) {
  AppWithWindow app;
  world.bin.script("maim", "sleep 30");
  StillTool tool;
  tool.screen_timeout = std::chrono::milliseconds(300);
  std::optional<std::expected<std::string, CaptureError>> taken;
  std::atomic<bool> done = false;
  app.tasks().spawn("capture", [&] {
    taken = take_still(app, CaptureMode::Screen, tool);
    done = true;
  });
  // Requires the second window call too: a capture that fails by timeout must bring the window
  // back just as a successful one does.
  ASSERT_TRUE(app.pump_until([&] { return done && app.window.log.size() == 2; }));
  ASSERT_FALSE(*taken);
  EXPECT_EQ(taken->error(), CaptureError::capture_failed(SCREEN_CAPTURE_STUCK));
  EXPECT_EQ(app.window.log, (std::vector<std::string>{"hide_for_capture", "show_without_focus"}));
}

}  // namespace
}  // namespace shotharbor::capture
