#pragma once
// The API key in the user's key store (the Secret Service: GNOME Keyring,
// KWallet...), one item with service = the application identifier and
// account = "api_key". There is no fallback to a file: when no Secret Service
// answers, saving and deleting fail and loading finds nothing.
//
// Nothing here logs: the key must never reach a log line.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shotharbor::keychain_secrets {

inline constexpr std::string_view ACCOUNT = "api_key";
inline constexpr std::string_view ITEM_LABEL = "ShotHarbor API key";

// The stored key; nothing when there is none, it cannot be read or it is not UTF-8.
std::optional<std::string> load_api_key();

// Creates the item or replaces its secret. Fails with
// "Could not save API key to Keychain: {reason}".
std::expected<void, std::string> save_api_key(std::string_view key);

// Fails with "Could not remove API key from Keychain: {reason}", also when
// there is no item.
std::expected<void, std::string> delete_api_key();

// What the user is told when the key store refused a new key: how to let it
// take one on this platform.
std::string_view save_refused_text();

}  // namespace shotharbor::keychain_secrets
