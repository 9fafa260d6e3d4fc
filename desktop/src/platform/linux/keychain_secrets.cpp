#include "platform/keychain_secrets.hpp"

#include "build_config.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <string>

namespace shotharbor::keychain_secrets {

namespace {

// Matched on the two attributes alone, so an item written by another tool
// with the same service and account is the same item.
const SecretSchema API_KEY_SCHEMA = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

const std::string ACCOUNT_TEXT{ACCOUNT};

std::string reason(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service error";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::optional<std::string> load_api_key() {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&API_KEY_SCHEMA, nullptr, &error, "service", build::APP_ID,
                                                          "account", ACCOUNT_TEXT.c_str(), nullptr);
  g_clear_error(&error);
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> key;
  if (bytes != nullptr && g_utf8_validate_len(bytes, length, nullptr)) key.emplace(bytes, length);
  secret_value_unref(value);
  return key;
}

std::expected<void, std::string> save_api_key(std::string_view key) {
  // Binary, so that the whole key is stored even if it holds a NUL.
  SecretValue* value = secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      &API_KEY_SCHEMA, SECRET_COLLECTION_DEFAULT, std::string(ITEM_LABEL).c_str(), value, nullptr, &error, "service",
      build::APP_ID, "account", ACCOUNT_TEXT.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored) return std::unexpected(fmt::format("Could not save API key to Keychain: {}", reason(error)));
  return {};
}

std::expected<void, std::string> delete_api_key() {
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(&API_KEY_SCHEMA, nullptr, &error, "service", build::APP_ID,
                                                      "account", ACCOUNT_TEXT.c_str(), nullptr);
  if (error != nullptr)
    return std::unexpected(fmt::format("Could not remove API key from Keychain: {}", reason(error)));
  if (!removed) return std::unexpected(std::string("Could not remove API key from Keychain: no API key is stored"));
  return {};
}

std::string_view save_refused_text() {
  return "Could not save to your keyring. Unlock your keyring (GNOME Keyring, KWallet) and try again.";
}

}  // namespace shotharbor::keychain_secrets
