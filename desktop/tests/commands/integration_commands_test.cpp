// The browser-extension commands through the dispatcher, with the real host
// program beside the test binary and the browsers' folders under a temporary
// home.

#include "build_config.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "support/browser_machine.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::Json;
using commands::Outcome;
using test_support::read_text;
using test_support::ScopedEnv;
using test_support::TempDir;

// Chromium and Firefox manifests share this file name and differ only in their folder.
const std::string FILE_NAME = std::string(build::APP_ID) + ".json";

// Resolves the running test binary through /proc, so the result does not depend on the working
// directory.
fs::path beside_us(std::string_view name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// The environment variables send every manifest path used here into a temporary folder, so the
// developer's own browser profiles stay out of the tests. Commands then run through the
// dispatcher, and the tests compare their answers with the files left on disk.
class IntegrationCommands : public ::testing::Test {
 protected:
  IntegrationCommands() { commands::register_integration_commands(dispatcher); }

  Outcome call(std::string_view name, Json args = Json::object()) {
    std::optional<Outcome> outcome;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), [&](Outcome o) { outcome = std::move(o); }));
    EXPECT_TRUE(app.pump_until([&] { return outcome.has_value(); }, 10s)) << name << " did not answer";
    return outcome.value_or(std::unexpected(std::string("no answer")));
  }

  // For browsers that keep manifests under the config folder. Firefox has its place under the home
  // folder, so its test builds that path itself.
  fs::path manifest(std::string_view browser_folder) const {
    return root.path() / "config" / browser_folder / "NativeMessagingHosts" / FILE_NAME;
  }

  // Declaration order matters: the folder comes first because the variables are built from it, and
  // the variables precede the app and dispatcher so that both start in the redirected environment.
  TempDir root;
  ScopedEnv home{"HOME", (root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (root.path() / "sysdata").string()};
  // The spaces around the id are deliberate; the snapshot test expects it back without them.
  ScopedEnv id{"SHOTHARBOR_CHROME_EXTENSION_ID", " abcdefghijklmnopabcdefghijklmnop "};
  test_support::FakeApp app;
  commands::Dispatcher dispatcher{app};
};

TEST_F(IntegrationCommands, InstallWritesTheGoldenManifestAndStatusReportsIt) {
  ASSERT_TRUE(fs::exists(beside_us("shotharbor-native-host"))) << "build shotharbor-native-host first";
  auto rows = call("install_native_messaging_hosts");
  ASSERT_TRUE(rows) << rows.error();

  std::string golden = read_text(fs::path(SHOTHARBOR_TESTS_DIR) / "integration/golden/chromium_manifest.json");
  // The counts 8 and 6 are the lengths of the placeholders. Only the first occurrence is replaced,
  // and a golden file without one makes replace throw std::out_of_range.
  golden.replace(golden.find("@APP_ID@"), 8, build::APP_ID);
  golden.replace(golden.find("@HOST@"), 6, beside_us("shotharbor-native-host").string());
  EXPECT_EQ(read_text(manifest("chromium")), golden);

  // Rows are read by position, so the order of the browsers is part of what is tested.
  EXPECT_EQ((*rows)[1].dump(), Json({{"browser", "Chromium"},
                                     {"installed", true},
                                     {"manifestPath", manifest("chromium").string()},
                                     {"error", nullptr}})
                                   .dump());
  // A browser that cannot be supported is a row with an error, and does not fail the whole
  // command.
  EXPECT_EQ((*rows)[4].dump(), R"({"browser":"Arc","installed":false,"manifestPath":null,"error":"Not available on Linux"})");
  auto status = call("get_native_messaging_status");
  ASSERT_TRUE(status);
  // Status must find on disk exactly what the installation reported.
  EXPECT_EQ(status->dump(), rows->dump());
}

// The same request is accepted in three shapes. In the array form position replaces the names:
// browserIds, installNativeMessaging, openStorePages.
TEST_F(IntegrationCommands, SetupPayloadUnderItsKeyAsAnArrayOrAtTheTopLevel) {
  const Json firefox_only = {{"browserIds", {"firefox"}}, {"installNativeMessaging", true}, {"openStorePages", false}};
  const fs::path firefox = root.path() / "home/.mozilla/native-messaging-hosts" / FILE_NAME;
  for (const Json& args : {Json{{"payload", firefox_only}}, Json{{"payload", Json::array({{"firefox"}, true, false})}},
                           firefox_only}) {
    // Each shape must write the manifest itself instead of passing on the previous one's file.
    // Removing a file that does not exist is no error.
    fs::remove(firefox);
    auto result = call("apply_browser_extension_setup", args);
    ASSERT_TRUE(result) << args.dump() << ": " << result.error();
    EXPECT_EQ(*result, nullptr);
    EXPECT_TRUE(fs::is_regular_file(firefox)) << args.dump();
  }
  // Clears the last success, so that the final check can show the refused calls wrote nothing.
  fs::remove(firefox);

  struct Refused {
    Json args;
    // Only the beginning of the message is compared.
    std::string error;
  };
  // A missing field and a wrongly typed one are named. An array with two of its three values is
  // blamed on the payload as a whole, as there is no field name to give. The first three ask for
  // installation, so a payload let through by mistake could leave a manifest behind.
  for (const auto& [args, error] : {
           Refused{{{"payload", {{"browserIds", {"firefox"}}, {"installNativeMessaging", true}}}},
                   "Command apply_browser_extension_setup is missing its argument 'openStorePages'"},
           Refused{{{"payload", {{"browserIds", "firefox"}, {"installNativeMessaging", true}, {"openStorePages", false}}}},
                   "Command apply_browser_extension_setup got an invalid argument 'browserIds': expected a list of "},
           Refused{{{"payload", Json::array({{"firefox"}, true})}},
                   "Command apply_browser_extension_setup got an invalid argument 'payload'"},
           Refused{Json::object(), "Command apply_browser_extension_setup is missing its argument 'payload'"},
       }) {
    auto result = call("apply_browser_extension_setup", args);
    ASSERT_FALSE(result) << args.dump();
    EXPECT_TRUE(result.error().starts_with(error)) << result.error();
  }
  EXPECT_FALSE(fs::exists(firefox));
}

TEST_F(IntegrationCommands, SetupSnapshotReadsTheMachine) {
  auto snapshot = call("get_browser_extension_setup");
  ASSERT_TRUE(snapshot);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot->items()) keys.push_back(key);
  // The vector comparison pins the order of the keys too.
  EXPECT_EQ(keys, (std::vector<std::string>{"browsers", "chromiumExtensionId", "nativeHostPathFound", "nativeHostPath"}));
  EXPECT_EQ((*snapshot)["chromiumExtensionId"], "abcdefghijklmnopabcdefghijklmnop");
  // The canonical path is expected, with symbolic links resolved.
  EXPECT_EQ((*snapshot)["nativeHostPath"], fs::canonical(beside_us("shotharbor-native-host")).string());
  EXPECT_EQ((*snapshot)["browsers"].size(), 6u);
}

}  // namespace
}  // namespace shotharbor
