// The login item: the XDG autostart entry (its Exec line read back the way
// GLib reads desktop entries), written and removed in a temporary config
// folder, and the macOS launch agent's path and launchctl calls.

#include "platform/login_item.hpp"
#include "support/fake_env.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace platform = shotharbor::platform;
namespace xdg = shotharbor::platform::xdg;
using platform::ToolCall;
using platform::paths::Env;

// Fixes the uid at 501, because no path expected from these calls contains it. Passing {} for
// passwd_home means there is no passwd home, so only HOME can name one.
Env fake_env(std::map<std::string, std::string> vars, std::optional<std::string> passwd_home) {
  return shotharbor::test_support::fake_env(std::move(vars), std::move(passwd_home), 501);
}

// XDG_CONFIG_HOME in a fresh temporary folder for one test.
class TempConfigHome {
 public:
  // Points the process at a config folder that does not exist yet: only root_ is created, so the
  // code under test has to make "config" and everything below it.
  TempConfigHome() {
    // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "shotharbor-login-item-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // The old value is copied before setenv runs, since the pointer from getenv may not outlive a
    // change to the variable.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  // An unset variable and an empty one are different states, so old_ holds nothing when there was
  // no value, and the variable is then removed again instead of being set to "".
  ~TempConfigHome() {
    if (old_) {
      ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path config() const { return root_ / "config"; }

 private:
  fs::path root_;
  std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string, so a caller sees a failed comparison and not
// an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command line of an entry as the session runs it: the string value
// unescaped, split by shell quoting rules, "%%" back to "%".
std::vector<std::string> exec_argv(const std::string& entry) {
  // If the text does not load, has no Exec key or cannot be split, argv stays empty, and the
  // comparison in the calling test fails with the entry printed.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    // This undoes the first layer, the escapes of the key file format, such as two backslashes for
    // one. The shell quoting is still in the string afterwards.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** parsed = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &parsed, nullptr)) {
      for (gchar** arg = parsed; *arg != nullptr; ++arg) {
        std::string text = *arg;
        // The search goes on one past the "%" just written, so that it is not paired with the next
        // one: "%%%%" becomes "%%%" after the first step and "%%" after the second, not "%".
        for (std::size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) {
          text.replace(at, 2, "%");
        }
        argv.push_back(text);
      }
      g_strfreev(parsed);
    }
    // exec may be null here when the key is missing, which g_free accepts.
    g_free(exec);
  }
  g_key_file_free(file);
  return argv;
}

TEST(AutostartEntry, ExecRunsTheExactProgramWithAutostart) {
  // Each path carries characters that mean something in one of the layers: spaces, quotes, "$",
  // backquotes and backslashes for the quoting, "%u" as a field code of Exec lines, and non-ASCII
  // letters for the encoding.
  const std::string programs[] = {
      "/usr/bin/shotharbor-desktop", "/opt/Shot Harbor/bin/shotharbor-desktop",
      "/home/ann/it's \"here\"/app", "/tmp/$HOME/`id`/app",
      "/tmp/back\\slash/app",        "/tmp/100% sure/%u",
      "/home/José/ShotHarbor/app",   "/tmp/semi;colon&amp|pipe>(x)*?#~",
  };
  for (const std::string& program : programs) {
    auto entry = xdg::autostart_entry(program);
    ASSERT_TRUE(entry) << program;
    EXPECT_EQ(exec_argv(*entry), (std::vector<std::string>{program, "--autostart"})) << *entry;
    EXPECT_TRUE(xdg::autostart_entry_enabled(*entry));
  }
  // Pins the whole text once, byte for byte. The path is quoted even though this one has nothing
  // that needs quotes.
  EXPECT_EQ(*xdg::autostart_entry("/usr/bin/shotharbor-desktop"),
            "[Desktop Entry]\nType=Application\nName=ShotHarbor\nExec=\"/usr/bin/shotharbor-desktop\" --autostart\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

// A raw line break would end the Exec value early, so quote_exec_argument must write it as an
// escape. It takes such arguments, while autostart_entry refuses a program path with a line break,
// as the next test shows.
TEST(AutostartEntry, ArgumentsWithLineBreaksAndTabsSurviveQuoting) {
  for (const std::string argument : {"a\nb", "tab\there", "cr\rlf\n"}) {
    const std::string entry = "[Desktop Entry]\nExec=" + xdg::quote_exec_argument(argument) + "\n";
    EXPECT_EQ(exec_argv(entry), std::vector<std::string>{argument}) << entry;
  }
}

TEST(AutostartEntry, PathsAnEntryCannotHoldAreRefused) {
  // The paths hold a line break, an escape control byte, bytes that are not UTF-8, and a NUL. The
  // length 10 keeps the last one whole: eight characters of "/tmp/nul", the NUL and the "x".
  // Without it the string would end at the NUL and be an ordinary path.
  for (const std::string& program : {std::string("/tmp/line\nbreak"), std::string("/tmp/\x1b[31m"),
                                     std::string("/tmp/\xff\xfe"), std::string("/tmp/nul\0x", 10)}) {
    auto entry = xdg::autostart_entry(program);
    ASSERT_FALSE(entry) << program;
    EXPECT_EQ(entry.error(), "The program's path cannot be written into a login item");
  }
}

TEST(AutostartEntry, SwitchedOffEntriesAreNotEnabled) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // Either key can switch an entry off, and a key that is absent counts as on. Text without a
  // [Desktop Entry] group is not enabled, whatever else it holds.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Other]\nExec=x\n", false},
      {"not a desktop entry", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(xdg::autostart_entry_enabled(c.text), c.enabled) << c.text;
}

TEST(LoginItemPaths, FollowXdgOnLinuxAndLibraryOnMac) {
  EXPECT_EQ(xdg::autostart_entry_path(fake_env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/ann"}}, {})),
            fs::path("/x/cfg/autostart/ShotHarbor.desktop"));
  // A relative XDG_CONFIG_HOME counts as unset, so the path falls back to .config in HOME. The
  // next call has no HOME either and takes the passwd home.
  EXPECT_EQ(xdg::autostart_entry_path(fake_env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/ann"}}, {})),
            fs::path("/home/ann/.config/autostart/ShotHarbor.desktop"));
  EXPECT_EQ(xdg::autostart_entry_path(fake_env({}, "/home/pw")),
            fs::path("/home/pw/.config/autostart/ShotHarbor.desktop"));
  EXPECT_EQ(xdg::autostart_entry_path(fake_env({}, std::nullopt)), std::nullopt);

  EXPECT_EQ(platform::macos::login_item_path(fake_env({{"HOME", "/Users/ann"}}, {})),
            fs::path("/Users/ann/Library/LaunchAgents/ShotHarbor.plist"));
  EXPECT_EQ(platform::macos::login_item_path(fake_env({}, std::nullopt)), std::nullopt);
}

TEST(LoginItemPaths, MacLaunchctlCalls) {
  // The target names the user's GUI domain by uid and then the label, so 501 gives
  // gui/501/ShotHarbor.
  EXPECT_EQ(platform::macos::bootout_call(501), (ToolCall{"launchctl", {"bootout", "gui/501/ShotHarbor"}}));
  EXPECT_EQ(platform::macos::unload_call("/Users/a b/Library/LaunchAgents/ShotHarbor.plist"),
            (ToolCall{"launchctl", {"unload", "/Users/a b/Library/LaunchAgents/ShotHarbor.plist"}}));
  // The byte 0xFF is not valid UTF-8, so the argument carries the replacement character U+FFFD in
  // its place, which is EF BF BD in UTF-8.
  EXPECT_EQ(platform::macos::unload_call("/Users/\xff/ShotHarbor.plist"),
            (ToolCall{"launchctl", {"unload", "/Users/\xEF\xBF\xBD/ShotHarbor.plist"}}));
}

TEST(LoginItem, EnableWritesTheEntryForThisProgramAndDisableRemovesIt) {
  // Must come before the platform calls: they take no Env and go by the process environment, so
  // without it they would work on the real login item of whoever runs the test.
  TempConfigHome home;
  const fs::path entry = home.config() / "autostart" / "ShotHarbor.desktop";

  EXPECT_EQ(platform::login_item_path(), entry);
  EXPECT_FALSE(platform::is_login_item_enabled());
  for (int round = 0; round < 2; ++round) {  // the second replaces the first
    auto enabled = platform::enable_login_item();
    ASSERT_TRUE(enabled) << enabled.error();
  }
  EXPECT_TRUE(platform::is_login_item_enabled());
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky along with the permissions,
  // so equality also proves that those three are off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(entry.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The Exec line must name the program that is running, which here is the test binary itself, as
  // /proc/self/exe gives it.
  EXPECT_EQ(exec_argv(read_file(entry)),
            (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--autostart"}));
  platform::bootout_login_item();
  EXPECT_TRUE(fs::exists(entry)) << "bootout keeps the login item";

  ASSERT_TRUE(platform::disable_login_item());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(platform::is_login_item_enabled());
  EXPECT_TRUE(platform::disable_login_item()) << "nothing to remove is no failure";
}

}  // namespace
