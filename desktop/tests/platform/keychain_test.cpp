// The API key in a real Secret Service (gnome-keyring in a private D-Bus
// session: run under desktop/tests/run-with-keyring), and the texts when none
// answers.

#include "platform/keychain_secrets.hpp"

#include "build_config.hpp"
#include "support/secret_service.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace keychain = shotharbor::keychain_secrets;
using shotharbor::test_support::KeyringLock;
using shotharbor::test_support::secret_service_missing;

const SecretSchema SCHEMA = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
};

// How many items hold our service and account, counted past the module.
int stored_items() {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(&SCHEMA, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             shotharbor::build::APP_ID, "account", "api_key", nullptr);
  g_clear_error(&error);
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

class Keychain : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = secret_service_missing()) GTEST_SKIP() << *why;
    ASSERT_TRUE(lock_.held()) << "another test kept the key store for two minutes";
    (void)keychain::delete_api_key();
  }
  void TearDown() override {
    if (lock_.held()) (void)keychain::delete_api_key();
  }

 private:
  KeyringLock lock_;
};

TEST_F(Keychain, SavesReplacesLoadsAndDeletesOneItem) {
  EXPECT_EQ(keychain::load_api_key(), std::nullopt);

  const std::string keys[] = {
      "sk_live_first",
      "sk_live_second",
      "ключ-🔑 with spaces",
      std::string(4096, 'k'),
  };
  for (const std::string& key : keys) {
    auto saved = keychain::save_api_key(key);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(keychain::load_api_key(), key);
    EXPECT_EQ(stored_items(), 1) << "writing replaces the secret of the one item";
  }

  auto deleted = keychain::delete_api_key();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(keychain::load_api_key(), std::nullopt);
  EXPECT_EQ(stored_items(), 0);
}

TEST_F(Keychain, DeletingWithoutAnItemFails) {
  auto deleted = keychain::delete_api_key();
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with("Could not remove API key from Keychain: ")) << deleted.error();
}

TEST_F(Keychain, ASecretThatIsNotUtf8LoadsAsNothing) {
  // Written by some other tool under our service and account.
  SecretValue* value = secret_value_new("\xff\xfe\x01", 3, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&SCHEMA, SECRET_COLLECTION_DEFAULT, "binary", value, nullptr, &error,
                                                "service", shotharbor::build::APP_ID, "account", "api_key", nullptr))
      << (error ? error->message : "");
  secret_value_unref(value);

  EXPECT_EQ(keychain::load_api_key(), std::nullopt);
}

// With no Secret Service to talk to, in a fresh copy of this program whose
// session bus address leads nowhere (the bus connection is made once per
// process, so this cannot run in the parent).
TEST(KeychainWithoutService, FailsWithTheKeychainTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/shotharbor-no-bus", 1);
        auto saved = keychain::save_api_key("sk_live_unsaved");
        auto deleted = keychain::delete_api_key();
        auto loaded = keychain::load_api_key();
        std::fprintf(stderr, "save=[%s]\ndelete=[%s]\nloaded=%d\n", saved ? "ok" : saved.error().c_str(),
                     deleted ? "ok" : deleted.error().c_str(), loaded ? 1 : 0);
        std::exit(!saved && !deleted && !loaded ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "save=\\[Could not save API key to Keychain: [^]\n]+\\]\n"
      "delete=\\[Could not remove API key from Keychain: [^]\n]+\\]\n"
      "loaded=0");
}

}  // namespace
