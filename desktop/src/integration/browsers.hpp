#pragma once
// The browsers the extension supports, whether each is installed on this
// machine, and whether the product's extension is installed in it.

#include "platform/browsers.hpp"
#include "platform/paths.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shotharbor::browsers {

enum class Family { Chromium, Firefox };

struct CatalogEntry {
  std::string_view id;
  std::string_view label;
  // The shorter name of the manifest status rows ("Chrome", "Edge").
  std::string_view status_label;
  Family family;
};

// Chrome, Chromium, Brave, Edge, Arc, Firefox, in that order.
std::span<const CatalogEntry> catalog();

// The catalog entry of exactly this id, or nothing.
const CatalogEntry* find(std::string_view id);

// What the browser integration reads from the running process: its
// environment and its executable's path. Tests pass their own.
struct Machine {
  platform::paths::Env env;
  std::optional<std::filesystem::path> executable;
  // The extension ids this build was configured with (a test chooses its own).
  std::string build_chrome_id;
  std::string published_chrome_id;

  static Machine process();
};

// The Chromium-family extension id on this machine, by the build's ids it
// carries (see extension_config::chrome_extension_id).
std::string chrome_extension_id(const Machine& machine);

// The browser itself is installed (not merely a folder of ours in its place).
bool is_present(const CatalogEntry& browser, const Machine& machine);

// Chromium family: the id is a member of extensions.settings in the default
// profile's Preferences. Firefox: some profile's extensions.json names the
// add-on. Every file that cannot be read counts as "no".
bool extension_installed(const CatalogEntry& browser, const platform::browsers::Folders& folders,
                         std::string_view chrome_id);

// A whole file of at most `limit` bytes, or nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& file, std::size_t limit);

}  // namespace shotharbor::browsers
