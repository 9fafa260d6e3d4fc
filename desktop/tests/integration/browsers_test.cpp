// The catalog, the extension id and whether the extension is installed in a
// browser, against real Preferences and extensions.json files.

#include "build_config.hpp"
#include "integration/browsers.hpp"
#include "integration/extension_config.hpp"
#include "support/browser_machine.hpp"

#include <gtest/gtest.h>


namespace shotharbor {
namespace {

namespace fs = std::filesystem;
using test_support::fake_env;
using test_support::TempDir;
// A short name for the helper, kept as a function pointer.
const auto write = test_support::write_text;

// 32 letters from a to p, the form of a Chromium extension id.
constexpr const char* ID = "abcdefghijklmnopabcdefghijklmnop";

TEST(BrowserCatalog, SixBrowsersInOrder) {
  std::vector<std::string> rows;
  // Each entry is flattened to one string, so a wrong order, label or family shows up in a single
  // comparison.
  for (const auto& entry : browsers::catalog()) {
    rows.push_back(std::string(entry.id) + "|" + std::string(entry.label) + "|" + std::string(entry.status_label) +
                   (entry.family == browsers::Family::Firefox ? "|firefox" : "|chromium"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"chrome|Google Chrome|Chrome|chromium", "chromium|Chromium|Chromium|chromium",
                                            "brave|Brave|Brave|chromium", "edge|Microsoft Edge|Edge|chromium",
                                            "arc|Arc|Arc|chromium", "firefox|Firefox|Firefox|firefox"}));
  EXPECT_EQ(browsers::find("edge")->label, "Microsoft Edge");
  // The lookup is case-sensitive and answers an unknown id with a null pointer.
  EXPECT_EQ(browsers::find("Edge"), nullptr);
}

// The variables handed to the fake environment and the id that should be chosen from them.
struct IdCase {
  std::map<std::string, std::string> vars;
  std::string expected;
};

class ChromeExtensionId : public ::testing::TestWithParam<IdCase> {};

TEST_P(ChromeExtensionId, FirstUsableCandidateTrimmed) {
  EXPECT_EQ(extension_config::chrome_extension_id(fake_env(GetParam().vars)), GetParam().expected);
}

// Without either variable: the build's value when it is usable, else the
// published id unchanged.
const std::string BUILT = extension_config::is_configured(build::BUILD_CHROME_EXTENSION_ID)
                              ? std::string(build::BUILD_CHROME_EXTENSION_ID)
                              : std::string(build::PUBLISHED_CHROME_EXTENSION_ID);

// SHOTHARBOR_CHROME_EXTENSION_ID is tried first and SHOTHARBOR_CHROMIUM_EXTENSION_ID second. A
// value that is blank, the placeholder or not valid UTF-8 is passed over rather than reported: "
// \t " leads on to "def". The chosen value loses its surrounding blanks, so "  abc \n" becomes
// "abc". When both are usable the first wins, and with neither set the answer is BUILT.
INSTANTIATE_TEST_SUITE_P(
    Candidates, ChromeExtensionId,
    ::testing::Values(IdCase{{{"SHOTHARBOR_CHROME_EXTENSION_ID", "  abc \n"}}, "abc"},
                      IdCase{{{"SHOTHARBOR_CHROME_EXTENSION_ID", " \t "}, {"SHOTHARBOR_CHROMIUM_EXTENSION_ID", "def"}},
                             "def"},
                      IdCase{{{"SHOTHARBOR_CHROME_EXTENSION_ID", "YOUR_CHROME_EXTENSION_ID"},
                              {"SHOTHARBOR_CHROMIUM_EXTENSION_ID", " ghi"}},
                             "ghi"},
                      IdCase{{{"SHOTHARBOR_CHROME_EXTENSION_ID", "bad\xff"}, {"SHOTHARBOR_CHROMIUM_EXTENSION_ID", "jkl"}},
                             "jkl"},
                      IdCase{{{"SHOTHARBOR_CHROME_EXTENSION_ID", "abc"}, {"SHOTHARBOR_CHROMIUM_EXTENSION_ID", "def"}},
                             "abc"},
                      IdCase{{}, BUILT}));

TEST(ChromeExtensionIdConfigured, PlaceholderAndBlankAreNot) {
  EXPECT_FALSE(extension_config::is_configured(""));
  EXPECT_FALSE(extension_config::is_configured("  "));
  // Blanks around the placeholder do not turn it into a real id.
  EXPECT_FALSE(extension_config::is_configured(" YOUR_CHROME_EXTENSION_ID "));
  EXPECT_TRUE(extension_config::is_configured(ID));
}

// One Preferences file, or none, with the id to look for in it. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct PreferencesCase {
  std::string name;
  std::optional<std::string> preferences;  // nothing: no file
  std::string id;
  bool installed;
};

class ChromiumExtensionDetection : public ::testing::TestWithParam<PreferencesCase> {};

TEST_P(ChromiumExtensionDetection, ReadsTheDefaultProfilesPreferences) {
  const auto& c = GetParam();
  TempDir root;
  // Without a text the Default folder is not made either, which is the state of a browser that has
  // never run.
  if (c.preferences) write(root.path() / "Default" / "Preferences", *c.preferences);
  const platform::browsers::Folders folders{root.path(), root.path() / "NativeMessagingHosts"};
  EXPECT_EQ(browsers::extension_installed(*browsers::find("brave"), folders, c.id), c.installed);
}

// The id is a member with the value null: its presence under extensions.settings is what counts,
// whatever it holds.
const std::string SETTINGS_WITH_ID = std::string(R"({"extensions":{"settings":{")") + ID + R"(":null}}})";
// The whole file has to parse as JSON: blanks after the object are accepted, but a single "x"
// there makes the answer false. The id counts only as a member of extensions.settings, not in
// "pinned". The placeholder is never reported as installed, even where the file has a member of
// that name.
INSTANTIATE_TEST_SUITE_P(
    Preferences, ChromiumExtensionDetection,
    ::testing::Values(
        PreferencesCase{"MemberWithNull", SETTINGS_WITH_ID, ID, true},
        PreferencesCase{"TrailingBlanks", SETTINGS_WITH_ID + "\n  \n", ID, true},
        PreferencesCase{"TrailingGarbage", SETTINGS_WITH_ID + "x", ID, false},
        PreferencesCase{"IdElsewhere", std::string(R"({"extensions":{"settings":{}},"pinned":[")") + ID + R"("]})", ID,
                        false},
        PreferencesCase{"SettingsNotAnObject", R"({"extensions":{"settings":[]}})", ID, false},
        PreferencesCase{"NoFile", std::nullopt, ID, false},
        PreferencesCase{"PlaceholderId", R"({"extensions":{"settings":{"YOUR_CHROME_EXTENSION_ID":{}}}})",
                        "YOUR_CHROME_EXTENSION_ID", false}),
    [](const auto& info) { return info.param.name; });

TEST(FirefoxExtensionDetection, AnyProfilesExtensionsJsonNamingTheAddOn) {
  TempDir root;
  const platform::browsers::Folders folders{root.path(), root.path() / "hosts"};
  const auto& firefox = *browsers::find("firefox");
  const std::string addon = std::string(extension_config::firefox_addon_id());

  // Plain files instead of profile folders.
  write(root.path() / "extensions.json", addon);
  // Both files name the add-on but lie directly in the root, and only files inside a profile
  // folder are read.
  write(root.path() / "profiles.ini", addon);
  EXPECT_FALSE(browsers::extension_installed(firefox, folders, ID));

  write(root.path() / "a.default" / "extensions.json", R"({"addons":[{"id":"other@x"}]})");
  // This file names the add-on too, but its first byte is not valid UTF-8, so it does not count.
  // Nor does it stop the search, as the profile added below is still found.
  write(root.path() / "b.bad" / "extensions.json", "\xff" + addon);
  EXPECT_FALSE(browsers::extension_installed(firefox, folders, ID));

  // The add-on id stands only inside the path of the .xpi here, not as the value of an "id"
  // member, and that is enough. One matching profile settles the answer although the two others do
  // not match.
  write(root.path() / "c.default-release" / "extensions.json",
        R"({"addons":[{"location":"app-profile","path":"/x/)" + addon + R"(.xpi"}]})");
  EXPECT_TRUE(browsers::extension_installed(firefox, folders, ID));

  // A profile root that does not exist means not installed, and is no error.
  const platform::browsers::Folders missing{root.path() / "none", root.path() / "hosts"};
  EXPECT_FALSE(browsers::extension_installed(firefox, missing, ID));
}

}  // namespace
}  // namespace shotharbor
