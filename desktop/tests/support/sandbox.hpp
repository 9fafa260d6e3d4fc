#pragma once
// The fixtures of tests that touch the program's own files and the key store:
// a fresh data folder (and config folder) under a temporary root, and the
// API-key item held empty for the length of a test.

#include "build_config.hpp"
#include "platform/keychain_secrets.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace shotharbor::test_support {

// Fresh data and config folders: the config.json there is new to this
// process, so its store is opened (read) anew.
struct Sandbox {
  TempDir root;
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};

  std::filesystem::path data_dir() const { return root.path() / "data" / build::APP_ID; }
  std::filesystem::path config_file() const { return data_dir() / "config.json"; }
  std::filesystem::path autostart_entry() const { return root.path() / "config" / "autostart" / "ShotHarbor.desktop"; }

  // config.json as stored, or nothing when there is no such file.
  std::optional<nlohmann::json> stored() const {
    std::ifstream in(config_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }

  // The unreadable config.json files moved aside.
  std::vector<std::filesystem::path> set_aside() const {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir(), ec)) {
      if (entry.path().filename().string().starts_with("config.json.corrupt-")) found.push_back(entry.path());
    }
    return found;
  }
};

// No API-key item before or after the test, and no other test process
// touching it meanwhile; `available` says whether there is a key store at all.
class KeyStore {
 public:
  KeyStore() : available_(!secret_service_missing()) {
    if (available()) (void)keychain_secrets::delete_api_key();
  }
  ~KeyStore() {
    if (available()) (void)keychain_secrets::delete_api_key();
  }
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  bool available() const { return available_ && lock_.held(); }
  static std::string why_not() {
    return secret_service_missing().value_or("the key store was kept busy by another test");
  }

 private:
  KeyringLock lock_;
  bool available_;
};

}  // namespace shotharbor::test_support
