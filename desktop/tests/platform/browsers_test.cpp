// Where the browsers keep their files, whether one is installed, and opening a
// page in one: the Linux forms against temporary XDG folders and PATH, the
// macOS forms as pure folder lists and calls.

#include "platform/browsers.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
namespace browsers = platform::browsers;
using test_support::fake_env;
using test_support::TempDir;

// One row of the table below. An empty root means that no folders are expected, and root and hosts
// must be set or left out together, because the test dereferences hosts after looking only at
// root.
struct FolderCase {
  std::string id;
  std::map<std::string, std::string> vars;
  std::optional<fs::path> root;
  std::optional<fs::path> hosts;
};

class LinuxBrowserFolders : public ::testing::TestWithParam<FolderCase> {};

// The presence check comes first and is fatal, so past the early return both the answer and the
// expected root hold a value and can be dereferenced.
TEST_P(LinuxBrowserFolders, FollowTheXdgRules) {
  const auto& c = GetParam();
  auto found = browsers::folders(c.id, fake_env(c.vars));
  ASSERT_EQ(found.has_value(), c.root.has_value());
  if (!found) return;
  EXPECT_EQ(found->profile_root, *c.root);
  EXPECT_EQ(found->host_manifest_dir, *c.hosts);
}

// The two variables point to unrelated trees, so each expected path shows which one was used:
// chromium lands in /x/cfg, firefox in /home/ann.
const std::map<std::string, std::string> ANN{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/x/cfg"}};
// After the rows with the full environment come the partial ones. With HOME alone, chromium falls
// back to /home/ann/.config; with XDG_CONFIG_HOME alone it needs no HOME, while firefox has no
// folders without it. The last two rows show that arc has none here and that ids are matched by
// case, so "Chrome" is unknown.
INSTANTIATE_TEST_SUITE_P(
    Browsers, LinuxBrowserFolders,
    ::testing::Values(
        FolderCase{"chrome", ANN, "/x/cfg/google-chrome", "/x/cfg/google-chrome/NativeMessagingHosts"},
        FolderCase{"chromium", ANN, "/x/cfg/chromium", "/x/cfg/chromium/NativeMessagingHosts"},
        FolderCase{"brave", ANN, "/x/cfg/BraveSoftware/Brave-Browser",
                   "/x/cfg/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
        FolderCase{"edge", ANN, "/x/cfg/microsoft-edge", "/x/cfg/microsoft-edge/NativeMessagingHosts"},
        FolderCase{"firefox", ANN, "/home/ann/.mozilla/firefox", "/home/ann/.mozilla/native-messaging-hosts"},
        FolderCase{"chromium", {{"HOME", "/home/ann"}}, "/home/ann/.config/chromium",
                   "/home/ann/.config/chromium/NativeMessagingHosts"},
        FolderCase{"chromium", {{"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/chromium",
                   "/x/cfg/chromium/NativeMessagingHosts"},
        FolderCase{"firefox", {{"XDG_CONFIG_HOME", "/x/cfg"}}, std::nullopt, std::nullopt},
        FolderCase{"arc", ANN, std::nullopt, std::nullopt},
        FolderCase{"Chrome", ANN, std::nullopt, std::nullopt}));

// An empty optional means there is nothing to say against the browser on this platform; no
// environment is passed, so the answer does not depend on what is installed.
TEST(LinuxBrowsers, OnlyArcIsUnavailable) {
  EXPECT_EQ(browsers::unavailable_reason("arc"), "Not available on Linux");
  for (auto id : {"chrome", "chromium", "brave", "edge", "firefox"}) EXPECT_EQ(browsers::unavailable_reason(id), std::nullopt);
}

// A machine with nothing installed: empty data folders and PATH.
struct Machine {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in declaration order.
  TempDir root;
  fs::path data_home = root.path() / "data";
  fs::path data_dir = root.path() / "sysdata";
  fs::path bin = root.path() / "bin";

  // The data folder list starts with a relative entry, so a lookup has to get past it to find
  // anything in data_dir. The map holds only paths, so files a test adds later count without a new
  // Machine.
  platform::paths::Env env() const {
    return fake_env({{"HOME", (root.path() / "home").string()},
                     {"XDG_DATA_HOME", data_home.string()},
                     {"XDG_DATA_DIRS", "relative:" + data_dir.string()},
                     {"PATH", bin.string()}});
  }

  // Writes a minimal entry, creating the applications folder on first use, and returns its path.
  // The stream is a temporary that closes at the end of its statement, so the file is complete on
  // return. The command goes in unquoted and is followed by %u, the place where the opener puts
  // the URL.
  fs::path desktop_entry(const fs::path& base, const std::string& name, const std::string& exec) const {
    fs::create_directories(base / "applications");
    const auto file = base / "applications" / (name + ".desktop");
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << " %u\n";
    return file;
  }
};

TEST(LinuxBrowsers, InstalledThroughADesktopEntryOrAnExecutable) {
  Machine machine;
  for (auto id : {"chrome", "chromium", "brave", "edge", "firefox", "arc"}) {
    // Checked on the bare machine first, so that the later positive answers can only come from the
    // files added in between.
    EXPECT_FALSE(browsers::is_installed(id, machine.env())) << id;
  }
  // The programs named in these two entries do not exist: the entry alone makes a browser count as
  // installed. Firefox is found under its other name, firefox-esr, and in the system data folder.
  machine.desktop_entry(machine.data_home, "google-chrome", "/nowhere/chrome");
  machine.desktop_entry(machine.data_dir, "firefox-esr", "/nowhere/firefox");
  fs::create_directories(machine.bin);
  // Chromium gets no desktop entry, so only the executable on PATH can account for it.
  machine.root.script("bin/chromium", "exit 0");
  // Not executable: not a browser we can start.
  machine.root.script("bin/brave-browser", "exit 0", fs::perms(0644));
  EXPECT_TRUE(browsers::is_installed("chrome", machine.env()));
  EXPECT_TRUE(browsers::is_installed("firefox", machine.env()));
  EXPECT_TRUE(browsers::is_installed("chromium", machine.env()));
  EXPECT_FALSE(browsers::is_installed("brave", machine.env()));
  EXPECT_FALSE(browsers::is_installed("edge", machine.env()));
  EXPECT_EQ(browsers::xdg::desktop_entry("firefox", machine.env()),
            machine.data_dir / "applications" / "firefox-esr.desktop");
}

TEST(LinuxBrowsers, OpensThePageThroughTheBrowsersDesktopEntry) {
  Machine machine;
  const auto record = machine.root.path() / "opened";
  const auto browser = machine.root.script("fake-edge", "printf '%s' \"$1\" > '" + record.string() + "'");
  machine.desktop_entry(machine.data_home, "microsoft-edge", browser.string());
  const std::string url = "https://chromewebstore.google.com/detail/abc";

  // Chrome has neither an entry nor an executable on this machine, so opening reports failure.
  EXPECT_FALSE(browsers::open_in_browser("chrome", url, machine.env()));
  ASSERT_TRUE(browsers::open_in_browser("edge", url, machine.env()));
  std::string opened;
  // The browser may still be running when the call returns, so its record is polled for up to 200
  // × 25 ms = 5 s. If it never appears, opened stays empty and the comparison below fails.
  for (int i = 0; i < 200 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    opened = text.str();
  }
  EXPECT_EQ(opened, url);
}

TEST(LinuxBrowsers, TheHostProgramLiesBesideTheDesktopProgram) {
  // Both lists hold the same single path on Linux; the macOS lists further down differ in order
  // and length.
  EXPECT_EQ(browsers::setup_host_candidates("/opt/sh/bin"), std::vector<fs::path>{"/opt/sh/bin/shotharbor-native-host"});
  EXPECT_EQ(browsers::installer_host_candidates("/opt/sh/bin"),
            std::vector<fs::path>{"/opt/sh/bin/shotharbor-native-host"});
}

TEST(MacBrowsers, FoldersUnderApplicationSupport) {
  const auto env = fake_env({{"HOME", "/Users/ann"}});
  const fs::path support = "/Users/ann/Library/Application Support";
  auto arc = browsers::macos::folders("arc", env);
  ASSERT_TRUE(arc);
  EXPECT_EQ(arc->profile_root, support / "Arc/User Data");
  EXPECT_EQ(arc->host_manifest_dir, support / "Arc/User Data/NativeMessagingHosts");
  auto firefox = browsers::macos::folders("firefox", env);
  ASSERT_TRUE(firefox);
  EXPECT_EQ(firefox->profile_root, support / "Firefox/Profiles");
  // Firefox's manifests lie under Mozilla, not under the folder that holds its profiles, unlike
  // Arc above, whose manifest folder is inside its profile root.
  EXPECT_EQ(firefox->host_manifest_dir, support / "Mozilla/NativeMessagingHosts");
  // Every macOS folder here hangs off HOME, so without it there is no answer even for a known id.
  EXPECT_EQ(browsers::macos::folders("chrome", fake_env({})), std::nullopt);
}

TEST(MacBrowsers, ApplicationsAndTheirBundles) {
  EXPECT_EQ(browsers::macos::app_name("brave"), "Brave Browser");
  EXPECT_EQ(browsers::macos::app_name("chrome"), "Google Chrome");
  EXPECT_EQ(browsers::macos::app_name("Chrome"), std::nullopt);

  TempDir root;
  // Passed to the lookup as the system-wide folder, which keeps applications really installed on
  // the test machine out of the result.
  const auto system = root.path() / "Applications";
  const auto home = root.path() / "home";
  fs::create_directories(system / "Google Chrome.app");
  fs::create_directories(home / "Applications");
  // Firefox is in the user's own Applications folder, and as a plain file rather than a folder:
  // its being there is enough.
  std::ofstream(home / "Applications" / "Firefox.app") << "";
  const auto env = fake_env({{"HOME", home.string()}});
  EXPECT_TRUE(browsers::macos::app_bundle_installed("chrome", env, system));
  EXPECT_TRUE(browsers::macos::app_bundle_installed("firefox", env, system));
  EXPECT_FALSE(browsers::macos::app_bundle_installed("edge", env, system));
  // An id with no application name is simply not installed, not an error.
  EXPECT_FALSE(browsers::macos::app_bundle_installed("nope", env, system));

  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(browsers::macos::open_in_app_call("Google Chrome", "https://x/y"),
            (platform::ToolCall{"open", {"-a", "Google Chrome", "https://x/y"}}));
  // Order is part of the contract in both lists. Setup looks beside the program first, then in
  // Resources, then in a build tree; the installer starts with Resources and leaves the build tree
  // out. The ".." parts stay as they are, since paths are compared by their spelling.
  EXPECT_EQ(browsers::macos::setup_host_candidates("/A.app/Contents/MacOS"),
            (std::vector<fs::path>{"/A.app/Contents/MacOS/shotharbor-native-host",
                                   "/A.app/Contents/MacOS/../Resources/shotharbor-native-host",
                                   "/A.app/Contents/MacOS/../native-messaging-host/target/release/shotharbor-native-host"}));
  EXPECT_EQ(browsers::macos::installer_host_candidates("/A.app/Contents/MacOS"),
            (std::vector<fs::path>{"/A.app/Contents/MacOS/../Resources/shotharbor-native-host",
                                   "/A.app/Contents/MacOS/shotharbor-native-host"}));
}

}  // namespace
}  // namespace shotharbor
