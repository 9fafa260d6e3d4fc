#pragma once
// A made-up machine for the browser integration: a home, XDG folders and PATH
// under a temporary folder, the running program in app/, and (unless asked
// otherwise) the native host program beside it.

#include "integration/browsers.hpp"
#include "support/fake_env.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace shotharbor::test_support {

struct BrowserMachine {
  TempDir root;
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path config = root.path() / "config";
  std::filesystem::path data = root.path() / "data";
  std::filesystem::path app_dir = root.path() / "app";
  std::map<std::string, std::string> vars{
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_DATA_DIRS", (root.path() / "sysdata").string()},
      {"PATH", (root.path() / "bin").string()},
      {"SHOTHARBOR_CHROME_EXTENSION_ID", "abcdefghijklmnopabcdefghijklmnop"},
  };
  // A build configured without an id, whatever this build was given.
  std::string build_chrome_id = "YOUR_CHROME_EXTENSION_ID";
  std::string published_chrome_id = "YOUR_CHROME_EXTENSION_ID";

  explicit BrowserMachine(bool with_host = true) {
    std::filesystem::create_directories(app_dir);
    if (with_host) root.script("app/shotharbor-native-host", "exit 0");
  }

  std::filesystem::path host() const { return app_dir / "shotharbor-native-host"; }

  browsers::Machine machine() const {
    return browsers::Machine{fake_env(vars), app_dir / "shotharbor-desktop", build_chrome_id, published_chrome_id};
  }

  // The folder where the browser of this id reads host manifests.
  std::filesystem::path hosts_of(std::string_view id) const {
    return platform::browsers::folders(id, fake_env(vars))->host_manifest_dir;
  }

  // Installs a browser the way a package does: its desktop entry.
  void install_browser(const std::string& desktop_name) const {
    std::filesystem::create_directories(data / "applications");
    std::ofstream(data / "applications" / (desktop_name + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << desktop_name << "\nExec=/bin/true %u\n";
  }

  // Something in the way of a browser's folder, so nothing can be made in it.
  void block(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder) << "in the way";
  }
};

inline void write_text(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace shotharbor::test_support
