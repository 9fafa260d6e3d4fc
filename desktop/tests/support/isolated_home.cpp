// Every test process gets a fresh, empty home and XDG folders, so nothing a
// test does (logs, panics, settings) lands in the developer's own folders,
// and it sees only the copies of the program started under that home.

#include "core/cleanup.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct IsolatedHome {
  IsolatedHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shotharbor-test-home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::filesystem::path home = pattern;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv(shotharbor::cleanup::TEST_INSTANCE_HOME_VARIABLE, home.c_str(), 1);
    root = home;
  }
  ~IsolatedHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;
};

const IsolatedHome isolated_home;

}  // namespace
