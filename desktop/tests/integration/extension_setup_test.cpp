// The onboarding's browser step: the snapshot of the browsers, and applying a
// setup (manifests of the chosen browsers, then their store pages).

#include "build_config.hpp"
#include "integration/extension_config.hpp"
#include "integration/extension_setup.hpp"
#include "integration/native_messaging_installer.hpp"
#include "integration/native_messaging_manifest.hpp"
#include "support/browser_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
using test_support::BrowserMachine;
using test_support::read_text;

// The id these tests expect to find in the snapshot, in the Chromium manifests and at the end of
// the store address.
constexpr const char* ID = "abcdefghijklmnopabcdefghijklmnop";
const std::string FILE_NAME = std::string(build::APP_ID) + ".json";
const std::string CHROME_PAGE = std::string(build::CHROME_STORE_PREFIX) + ID;

// Records the store pages in the order they are opened instead of starting a browser. The opener
// keeps a pointer to this object, so the object has to outlive the apply_setup call and must not
// be moved in between.
struct Opened {
  std::vector<std::pair<std::string, std::string>> pages;
  extension_setup::PageOpener opener() {
    return [this](std::string_view id, std::string_view url) { pages.emplace_back(id, url); };
  }
};

TEST(ExtensionSnapshot, RowsForEveryBrowserWithPresenceFromTheBrowserItself) {
  BrowserMachine m;
  // Only these two count as present. Firefox is installed under the command name firefox-esr and
  // still has to show up in the firefox row.
  m.install_browser("chromium");
  m.install_browser("firefox-esr");
  test_support::write_text(m.config / "chromium" / "Default" / "Preferences",
                           std::string(R"({"extensions":{"settings":{")") + ID + R"(":{"state":1}}}})");
  // The installer makes every browser's folder; Edge is still not installed.
  native_messaging_installer::install_all(m.machine());

  // Every store address of the Chromium family is the same page, built from the id, and Firefox
  // has its own. Arc is listed but cannot take a manifest here, so its canInstallNativeHost is
  // false although the host was found.
  const auto snapshot = extension_setup::snapshot(m.machine());
  const std::string firefox_page(extension_config::firefox_store_url());
  const auto expected = nlohmann::ordered_json::parse(R"({"browsers":[
      {"id":"chrome","label":"Google Chrome","browserPresent":false,"extensionInstalled":false,"storeUrl":")" +
                                                      CHROME_PAGE + R"(","canInstallNativeHost":true},
      {"id":"chromium","label":"Chromium","browserPresent":true,"extensionInstalled":true,"storeUrl":")" + CHROME_PAGE +
                                                      R"(","canInstallNativeHost":true},
      {"id":"brave","label":"Brave","browserPresent":false,"extensionInstalled":false,"storeUrl":")" + CHROME_PAGE +
                                                      R"(","canInstallNativeHost":true},
      {"id":"edge","label":"Microsoft Edge","browserPresent":false,"extensionInstalled":false,"storeUrl":")" +
                                                      CHROME_PAGE + R"(","canInstallNativeHost":true},
      {"id":"arc","label":"Arc","browserPresent":false,"extensionInstalled":false,"storeUrl":")" + CHROME_PAGE +
                                                      R"(","canInstallNativeHost":false},
      {"id":"firefox","label":"Firefox","browserPresent":true,"extensionInstalled":false,"storeUrl":")" +
                                                      firefox_page + R"(","canInstallNativeHost":true}],
    "chromiumExtensionId":")" + std::string(ID) + R"(","nativeHostPathFound":true,"nativeHostPath":")" +
                                                      fs::canonical(m.host()).string() + R"("})");
  // The texts are compared, not the JSON values, so the order of the members has to match as well.
  EXPECT_EQ(snapshot.dump(2), expected.dump(2));
}

TEST(ExtensionSnapshot, TheHostIsAnsweredAsItsResolvedTarget) {
  // Starts without a host program, so that a symbolic link can be put in its place.
  BrowserMachine m(false);
  const auto real = m.root.script("real-host", "exit 0");
  fs::create_symlink(real, m.host());
  auto snapshot = extension_setup::snapshot(m.machine());
  // The path given is the link's target and not the link itself.
  EXPECT_EQ(snapshot["nativeHostPath"], fs::canonical(real).string());

  // With the link gone nothing resolves: the path becomes null rather than an empty string, and
  // Chrome's row says that no manifest can be installed.
  fs::remove(m.host());
  snapshot = extension_setup::snapshot(m.machine());
  EXPECT_EQ(snapshot["nativeHostPathFound"], false);
  EXPECT_TRUE(snapshot["nativeHostPath"].is_null());
  EXPECT_EQ(snapshot["browsers"][0]["canInstallNativeHost"], false);
}

TEST(ExtensionSnapshot, WithoutAHomeOnlyArcIsListed) {
  BrowserMachine m;
  // Both variables have to go, since either one can lead to the browsers' folders. Arc's row needs
  // no folder, and the extension id does not depend on them.
  m.vars.erase("HOME");
  m.vars.erase("XDG_CONFIG_HOME");
  const auto snapshot = extension_setup::snapshot(m.machine());
  ASSERT_EQ(snapshot["browsers"].size(), 1u);
  EXPECT_EQ(snapshot["browsers"][0]["id"], "arc");
  EXPECT_EQ(snapshot["chromiumExtensionId"], ID);
}

// One call of apply_setup with the machine it meets. The defaults describe a machine where
// everything is in place, so a case names only what differs. An empty list of written manifests or
// pages is checked as well and means that nothing may have happened.
struct SetupCase {
  std::string name;
  std::vector<std::string> ids;
  bool install;
  bool open;
  bool with_host = true;
  bool configured = true;
  std::string blocked;  // a browser whose folder cannot be made
  std::string error;    // expected failure ("" for success)
  std::vector<std::string> written;
  std::vector<std::pair<std::string, std::string>> pages;
};

class ApplySetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(ApplySetup, WritesTheChosenManifestsThenOpensTheirPages) {
  const auto& c = GetParam();
  BrowserMachine m(c.with_host);
  if (!c.configured) m.vars.erase("SHOTHARBOR_CHROME_EXTENSION_ID");
  // Blocks the folder above the browser's manifest folder, so creating the manifest folder fails.
  if (!c.blocked.empty()) m.block(m.hosts_of(c.blocked).parent_path());
  Opened opened;
  auto result = extension_setup::apply_setup({c.ids, c.install, c.open}, m.machine(), opened.opener());
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    // Only a part of the message is compared, as the text from the system comes with further
    // details.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
  std::vector<std::string> written;
  // Arc is left out because it has no manifest folder here. The files are looked for after a
  // failure too, which shows how far the call came.
  for (auto id : {"chrome", "chromium", "brave", "edge", "firefox"}) {
    if (fs::exists(m.hosts_of(id) / FILE_NAME)) written.emplace_back(id);
  }
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(opened.pages, c.pages);
  // Some cases do not write Chrome's manifest. Where it exists, it has to name the resolved host
  // path and the configured id.
  if (std::ranges::count(written, "chrome") > 0) {
    EXPECT_EQ(read_text(m.hosts_of("chrome") / FILE_NAME),
              native_messaging_manifest::render(fs::canonical(m.host()).string(), browsers::Family::Chromium, ID));
  }
}

const std::string FIREFOX_PAGE(extension_config::firefox_store_url());
// With install set, the checks come before any write: a missing host fails even when no browser is
// chosen, and a missing id fails unless Firefox is the only choice, so "safari" beside "firefox"
// is refused too. With install off neither matters. An unknown id gets no manifest, but its page
// is the Chromium one. In SecondOfThreeFails Chrome's manifest stays, Brave's is not reached and
// no page opens, because pages follow only after all the writes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplySetup,
    ::testing::Values(
        SetupCase{.name = "FirefoxOnlyNeedsNoChromiumId", .ids = {"firefox"}, .install = true, .open = false,
                  .configured = false, .written = {"firefox"}},
        SetupCase{.name = "ChromiumNeedsTheId", .ids = {"chrome"}, .install = true, .open = true, .configured = false,
                  .error = std::string(extension_setup::ID_NOT_CONFIGURED)},
        SetupCase{.name = "UnknownIdsNeedTheIdToo", .ids = {"firefox", "safari"}, .install = true, .open = false,
                  .configured = false, .error = std::string(extension_setup::ID_NOT_CONFIGURED)},
        SetupCase{.name = "HostMissingEvenWithNoBrowsers", .ids = {}, .install = true, .open = true,
                  .with_host = false, .error = std::string(extension_setup::HOST_NOT_FOUND)},
        SetupCase{.name = "UnknownIdSkippedButItsPageOpens", .ids = {"chrome", "safari"}, .install = true,
                  .open = true, .written = {"chrome"}, .pages = {{"chrome", CHROME_PAGE}, {"safari", CHROME_PAGE}}},
        SetupCase{.name = "ArcHasNoFolderHere", .ids = {"arc", "firefox"}, .install = true, .open = true,
                  .written = {"firefox"}, .pages = {{"arc", CHROME_PAGE}, {"firefox", FIREFOX_PAGE}}},
        SetupCase{.name = "NothingAskedNothingDone", .ids = {"chrome", "firefox"}, .install = false, .open = false,
                  .with_host = false},
        SetupCase{.name = "PagesWithoutManifests", .ids = {"edge"}, .install = false, .open = true,
                  .with_host = false, .pages = {{"edge", CHROME_PAGE}}},
        SetupCase{.name = "SecondOfThreeFails", .ids = {"chrome", "chromium", "brave"}, .install = true, .open = true,
                  .blocked = "chromium", .error = "Not a directory", .written = {"chrome"}}),
    [](const auto& info) { return info.param.name; });

TEST(ApplySetupHostPath, AHostPathThatIsNotUtf8IsRefusedBeforeAnyWrite) {
  BrowserMachine m(false);
  // The byte 0xff never occurs in UTF-8, yet Linux allows it in a folder name. The path goes into
  // the manifest as JSON text, which has to be UTF-8.
  fs::create_directories(m.root.path() / "app\xff");
  m.root.script("app\xff/shotharbor-native-host", "exit 0");
  auto machine = m.machine();
  // The host program is looked for beside the executable, so moving the executable leads to the
  // one in the odd folder.
  machine.executable = m.root.path() / "app\xff" / "shotharbor-desktop";
  Opened opened;
  auto result = extension_setup::apply_setup({{"firefox"}, true, true}, machine, opened.opener());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("not valid UTF-8"), std::string::npos);
  // The home folder is not even created, so the refusal comes before the first write.
  EXPECT_FALSE(fs::exists(m.home));
  EXPECT_TRUE(opened.pages.empty());
}

}  // namespace
}  // namespace shotharbor
