// The host manifests at the program's own moments: start-up with a connected
// account, a newly stored key, and the removal of the local data.

#include "build_config.hpp"
#include "core/cleanup.hpp"
#include "app/wiring.hpp"
#include "support/fake_app.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace shotharbor {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Points HOME, the XDG folders and TMPDIR into one temporary folder, so the hooks' manifests land
// where the two path helpers look.
class ManifestMoments : public ::testing::Test {
 protected:
  fs::path manifest(std::string_view browser_folder) const {
    return root.path() / "config" / browser_folder / "NativeMessagingHosts" / (std::string(build::APP_ID) + ".json");
  }
  // Looked up under HOME, while manifest() follows XDG_CONFIG_HOME.
  fs::path firefox_manifest() const {
    return root.path() / "home/.mozilla/native-messaging-hosts" / (std::string(build::APP_ID) + ".json");
  }

  // Members are built in this order: the folder first, then the variables that need its path, and
  // app last, so it starts with the environment already redirected.
  TempDir root;
  ScopedEnv home{"HOME", (root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  ScopedEnv state{"XDG_STATE_HOME", (root.path() / "state").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (root.path() / "cache").string()};
  ScopedEnv tmp{"TMPDIR", root.path().string()};
  ScopedEnv id{"SHOTHARBOR_CHROME_EXTENSION_ID", "abcdefghijklmnopabcdefghijklmnop"};
  test_support::FakeApp app;
};

TEST_F(ManifestMoments, ConnectedStartUpAndANewKeyWriteThem) {
  app.shared().hooks.connected_at_startup(app);
  EXPECT_TRUE(fs::is_regular_file(manifest("google-chrome")));
  EXPECT_TRUE(fs::is_regular_file(firefox_manifest()));
  // With the start-up copy gone, the next check passes only if storing a key writes the manifest
  // again.
  fs::remove(manifest("google-chrome"));
  app.shared().hooks.after_key_stored(app);
  EXPECT_TRUE(fs::is_regular_file(manifest("google-chrome")));
}

TEST_F(ManifestMoments, RemovingTheLocalDataRemovesThem) {
  test_support::KeyStore keys;
  // Skips where no key store can be used, rather than failing.
  if (!keys.available()) GTEST_SKIP() << test_support::KeyStore::why_not();
  app.shared().hooks.connected_at_startup(app);
  // Without this check the later absence would prove nothing.
  ASSERT_TRUE(fs::is_regular_file(manifest("microsoft-edge")));
  wiring::wire_process();
  cleanup::remove_local_data();
  EXPECT_FALSE(fs::exists(manifest("microsoft-edge")));
  EXPECT_FALSE(fs::exists(firefox_manifest()));
  // Only the manifest goes; the folder it stood in must stay.
  EXPECT_TRUE(fs::is_directory(manifest("microsoft-edge").parent_path()));
}

}  // namespace
}  // namespace shotharbor
