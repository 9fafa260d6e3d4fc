#include "core/permissions.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include "build_config.hpp"
#include "commands/registry.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace shotharbor::permissions {
namespace {
using shotharbor::test_support::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ProcessResult;
using platform::ToolCall;

// PATH is only the given folder for one test, so no real tool is found.
class ScopedPath {
 public:
  // The old value is copied before setenv, because the pointer from getenv may no longer be valid
  // once the variable changes. Declare this object after the TempDir it points to: locals are
  // destroyed in reverse, so PATH is restored before the folder goes away.
  explicit ScopedPath(const fs::path& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // A copy would restore PATH a second time, possibly in the middle of another test's scope.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  // Holds nothing if PATH was unset at the start. The destructor then unsets it again, since an
  // empty PATH is not the same as none.
  std::optional<std::string> old_;
};

// A file that can't be opened reads as an empty string, so callers may poll before the file
// exists.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PermissionsMacos, ToolCallsAndPaneUrls) {
  // The commands in this test are only built and compared, not run, so neither swift nor tccutil
  // has to be installed.
  EXPECT_EQ(macos::microphone_script(),
            "\nimport AVFoundation\n"
            "let s = AVCaptureDevice.authorizationStatus(for: .audio)\n"
            "print(s == .authorized ? \"yes\" : \"no\")\n");
  EXPECT_EQ(macos::microphone_check_command(), (ToolCall{"swift", {"-e", macos::microphone_script()}}));
  EXPECT_EQ(macos::reset_screen_command(build::APP_ID),
            (ToolCall{"tccutil", {"reset", "ScreenCapture", build::APP_ID}}));

  struct Case {
    Pane pane;
    const char* url;
  };
  const Case cases[] = {
      {Pane::ScreenRecording, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {Pane::Microphone, "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {Pane::Accessibility, "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {Pane::InputMonitoring, "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
      {Pane::Notifications, "x-apple.systempreferences:com.apple.Notifications-Settings.extension"},
      {Pane::StartupApps, "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The URL is checked alone and again as the single argument of "open", so a change to one of
    // the two functions can't pass unnoticed.
    EXPECT_EQ(macos::pane_url(c.pane), c.url);
    EXPECT_EQ(macos::open_pane_command(c.pane), (ToolCall{"open", {c.url}}));
  }
}

TEST(PermissionsMacos, MicrophoneAnswerIsExactlyYesFromACleanExit) {
  auto exited = [](int code, std::string out) {
    ProcessResult result;
    result.exit_code = code;
    result.stdout_data = std::move(out);
    return std::expected<ProcessResult, std::string>(result);
  };
  // The output is a full "yes", so this case can only be refused for how the process ended, not
  // for what it printed.
  ProcessResult timed_out;
  timed_out.timed_out = true;
  timed_out.signal = 15;
  timed_out.stdout_data = "yes";

  struct Case {
    const char* name;
    std::expected<ProcessResult, std::string> run;
    bool granted;
  };
  // White space around the answer is dropped, then the rest must equal "yes" in lower case: "
  // \tyes\r\n" passes and "yes indeed" does not. A good answer from a run with exit code 1 still
  // counts as not granted, as does a tool that could not be started.
  const Case cases[] = {
      {"yes", exited(0, "yes"), true},
      {"yes and a line break", exited(0, "yes\n"), true},
      {"surrounded by white space", exited(0, " \tyes\r\n"), true},
      {"no", exited(0, "no\n"), false},
      {"capitalised", exited(0, "Yes\n"), false},
      {"further words", exited(0, "yes indeed\n"), false},
      {"nothing", exited(0, ""), false},
      {"non-zero exit", exited(1, "yes\n"), false},
      {"timed out", timed_out, false},
      {"swift missing", std::unexpected(std::string("No such file or directory (os error 2)")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(macos::microphone_granted(c.run), c.granted);
  }
}

TEST(Permissions, StatusJsonKeepsItsKeyOrder) {
  const PermissionStatus status{
      .screenRecording = true, .accessibility = false, .microphone = true, .notifications = true};
  // The dumped text is compared, since comparing parsed objects would not reveal a change in key
  // order.
  EXPECT_EQ(to_json(status).dump(),
            R"({"screenRecording":true,"accessibility":false,"microphone":true,"notifications":true})");
}

TEST(Permissions, CaptureSourcesInPactlOutput) {
  struct Case {
    const char* name;
    const char* output;
    bool found;
  };
  // Each line is a list of fields split by tabs, with the source name in the second. A name ending
  // in ".monitor" is the playback side of an output and doesn't count, while
  // "usb.monitor-mic.input" has the word only in the middle and does. The connection error has no
  // tabs and so no name field.
  const Case cases[] = {
      {"a microphone beside a monitor",
       "0\talsa_output.pci-0000_00_1f.3.analog-stereo.monitor\tmodule-alsa-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n"
       "1\talsa_input.pci-0000_00_1f.3.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n",
       true},
      {"monitors only",
       "0\talsa_output.pci-0000_00_1f.3.analog-stereo.monitor\tmodule-alsa-card.c\ts16le 2ch 48000Hz\tIDLE\n"
       "57\tauto_null.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n",
       false},
      {"no sources", "", false},
      {"a source without a trailing line break", "3\tbluez_input.00_11_22\tmodule-bluez5-device.c\ts16le 1ch", true},
      {"a name that only contains monitor", "4\tusb.monitor-mic.input\tPipeWire\tfloat32le 1ch 48000Hz\tRUNNING\n",
       true},
      {"not pactl's format", "Connection failure: Connection refused\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lists_capture_source(c.output), c.found);
  }
}

TEST(Permissions, MicrophoneCheckAgainstFakePactl) {
  // The fake answers only the exact question the check asks.
  const std::string asks_sources = "[ \"$*\" = 'list short sources' ] || exit 2\n";
  struct Case {
    const char* name;
    // The body of the fake script, or nothing to leave the folder without a pactl at all.
    std::optional<std::string> pactl;
    bool available;
  };
  // The failing and the hanging fake both print a usable source first, so the result shows that
  // output counts only when the process also ends well and in time. The hanging one names
  // /bin/sleep by full path because PATH holds just the script folder, and uses exec so that the
  // sleep replaces the shell instead of running as its child.
  const Case cases[] = {
      {"a real source",
       asks_sources + "printf '0\\tsink.monitor\\tPipeWire\\ts16le 2ch 48000Hz\\tIDLE\\n"
                      "1\\talsa_input.usb-mic\\tPipeWire\\ts16le 1ch 48000Hz\\tSUSPENDED\\n'",
       true},
      {"only monitors", asks_sources + "printf '0\\tsink.monitor\\tPipeWire\\ts16le 2ch 48000Hz\\tIDLE\\n'", false},
      {"a failing pactl",
       asks_sources +
           "printf '1\\talsa_input.usb-mic\\tPipeWire\\ts16le 1ch\\n'; echo 'Connection failure' >&2; exit 1",
       false},
      {"no pactl", std::nullopt, false},
      {"a pactl that hangs",
       asks_sources + "printf '1\\talsa_input.usb-mic\\tPipeWire\\ts16le 1ch\\n'; exec /bin/sleep 30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    if (c.pactl) bin.script("pactl", *c.pactl);
    ScopedPath path(bin.path());
    // The limit is far below the 30 seconds the hanging fake sleeps, yet leaves the other scripts
    // time to start and answer.
    EXPECT_EQ(microphone_available(500ms), c.available);
  }
}

TEST(Permissions, StatusOnThisPlatform) {
  TempDir bin;
  // With a capture source listed, the microphone is the one field here that rests on a tool's
  // answer. The command test below uses a pactl that fails and gets false for this field alone.
  bin.script("pactl", "printf '1\\talsa_input.usb-mic\\tPipeWire\\ts16le 1ch 48000Hz\\tSUSPENDED\\n'");
  ScopedPath path(bin.path());
  EXPECT_EQ(
      check_permissions(),
      (PermissionStatus{.screenRecording = true, .accessibility = true, .microphone = true, .notifications = true}));
}

TEST(Permissions, DesktopSettingsPanels) {
  struct Case {
    Pane pane;
    std::optional<ToolCall> panel;
  };
  // Only the microphone and notification panes have a panel, and both start the same program with
  // a different argument. With false as the second argument, even those two give no command.
  const Case cases[] = {
      {Pane::ScreenRecording, std::nullopt},
      {Pane::Microphone, ToolCall{"gnome-control-center", {"sound"}}},
      {Pane::Accessibility, std::nullopt},
      {Pane::InputMonitoring, std::nullopt},
      {Pane::Notifications, ToolCall{"gnome-control-center", {"notifications"}}},
      {Pane::StartupApps, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pane));
    EXPECT_EQ(settings_panel_command(c.pane, true), c.panel);
    EXPECT_EQ(settings_panel_command(c.pane, false), std::nullopt);
  }
}

using test_support::eventually;

TEST(PermissionCommands, AnswerNullAndOpenTheDesktopPanel) {
  TempDir bin;
  const fs::path opened = bin.path() / "opened";
  // A stand-in for GNOME Settings that records each panel it was asked for.
  bin.script("gnome-control-center", "echo \"$*\" >> '" + opened.string() + "'");
  // A failing pactl makes the microphone state false, which sets it apart from the other three in
  // the expected JSON.
  bin.script("pactl", "exit 1");
  ScopedPath path(bin.path());

  test_support::FakeApp app;
  commands::Dispatcher dispatcher(app);
  commands::register_permission_commands(dispatcher);

  // The outcome is read straight after dispatch without pumping the app, so this helper suits only
  // commands that answer before dispatch returns. The callback refers to a local variable and must
  // not be called later.
  auto call = [&](const char* name) {
    std::optional<commands::Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch(name, nlohmann::json::object(), [&](commands::Outcome o) { outcome = o; })) << name;
    return outcome;
  };

  // Answered from the task runtime: its microphone check runs pactl.
  std::optional<commands::Outcome> status;
  ASSERT_TRUE(dispatcher.dispatch("check_permissions", nlohmann::json::object(), [&](commands::Outcome o) { status = o; }));
  // The answer comes back through the app's loop, so without pumping the callback would not have
  // run yet.
  ASSERT_TRUE(app.pump_until([&] { return status.has_value(); }));
  ASSERT_TRUE(*status);
  // The page gets the keys in this order.
  EXPECT_EQ((**status).dump(),
            R"({"screenRecording":true,"accessibility":true,"microphone":false,"notifications":true})");

  // The panes without a panel come first: anything they started wrongly
  // would show up in the record by the time the later panels are in it.
  struct Case {
    const char* command;
    // The whole record so far, not just this command's line, because the script appends. An empty
    // value means that this command should add nothing.
    std::string record_after;
  };
  const Case cases[] = {
      {"open_screen_permission_settings", ""},
      {"reset_screen_permission", ""},
      {"open_accessibility_settings", ""},
      {"open_accessibility_permission_settings", ""},
      {"open_input_monitoring_permission_settings", ""},
      {"open_startup_apps_settings", ""},
      {"open_microphone_settings", "sound\n"},
      {"open_microphone_permission_settings", "sound\nsound\n"},
      {"open_notifications_settings", "sound\nsound\nnotifications\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto outcome = call(c.command);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_TRUE((*outcome)->is_null());
    // The panel's process runs on its own after the command has answered, so the file is polled.
    // Nothing is read for an empty value: a stray line would make the exact comparison for "sound"
    // fail later.
    if (!c.record_after.empty()) {
      EXPECT_TRUE(eventually([&] { return read_file(opened) == c.record_after; })) << read_file(opened);
    }
  }
}

TEST(PermissionCommands, WithoutGnomeSettingsTheOfferedPanelsSayNothingCouldBeOpened) {
  TempDir bin;
  // No gnome-control-center script is put in the folder, which is what makes the tool count as not
  // installed.
  bin.script("pactl", "exit 1");
  ScopedPath path(bin.path());

  test_support::FakeApp app;
  commands::Dispatcher dispatcher(app);
  commands::register_permission_commands(dispatcher);

  struct Case {
    const char* command;
    // The expected error text, or nothing when the command should succeed with a null answer
    // although no panel opens.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"open_microphone_settings",
       "Nothing could be opened: GNOME Settings is not installed. Open your desktop's sound settings yourself."},
      {"open_microphone_permission_settings",
       "Nothing could be opened: GNOME Settings is not installed. Open your desktop's sound settings yourself."},
      {"open_notifications_settings",
       "Nothing could be opened: GNOME Settings is not installed. Open your desktop's notification settings "
       "yourself."},
      // No panel exists for these on X11, and the page never offers them here.
      {"open_screen_permission_settings", std::nullopt},
      {"open_startup_apps_settings", std::nullopt},
      {"reset_screen_permission", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::optional<commands::Outcome> outcome;
    ASSERT_TRUE(dispatcher.dispatch(c.command, nlohmann::json::object(), [&](commands::Outcome o) { outcome = o; }));
    ASSERT_TRUE(outcome.has_value());
    if (c.error) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error(), *c.error);
    } else {
      ASSERT_TRUE(*outcome) << outcome->error();
      EXPECT_TRUE((*outcome)->is_null());
    }
  }
  // A tool that was found but failed to start gets its own wording, with the system's reason in
  // brackets. Only the text is built here.
  EXPECT_EQ(pane_not_opened_text(Pane::Microphone, "Permission denied (os error 13)"),
            "Nothing could be opened: GNOME Settings did not start (Permission denied (os error 13)). Open your "
            "desktop's sound settings yourself.");
}

}  // namespace
}  // namespace shotharbor::permissions
