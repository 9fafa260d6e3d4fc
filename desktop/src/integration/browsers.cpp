/*
 * Answers which browsers are supported and whether the extension is in them, by reading the
 * browsers' own profile files. The catalog is a constant table, and a browser's family decides
 * which of the two profile checks runs. Both checks go through `read_small_file`, which bounds
 * what is held in memory. Environment, executable path and extension ids come in through
 * `Machine`, so only `Machine::process` touches the real process.
 */
#include "integration/browsers.hpp"

#include "build_config.hpp"

#include "integration/extension_config.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

#include <array>
#include <fstream>
#include <iterator>

namespace shotharbor::browsers {

namespace fs = std::filesystem;

namespace {

constexpr std::array<CatalogEntry, 6> CATALOG{{
    {"chrome", "Google Chrome", "Chrome", Family::Chromium},
    {"chromium", "Chromium", "Chromium", Family::Chromium},
    {"brave", "Brave", "Brave", Family::Chromium},
    {"edge", "Microsoft Edge", "Edge", Family::Chromium},
    {"arc", "Arc", "Arc", Family::Chromium},
    {"firefox", "Firefox", "Firefox", Family::Firefox},
}};

// Browser files can be large (Preferences holds every extension's settings),
// but never this large.
constexpr std::size_t BROWSER_FILE_LIMIT = 64u << 20;

bool chromium_extension_installed(const fs::path& profile_root, std::string_view chrome_id) {
  // Without a real id there is nothing to look for, so the file is not opened at all.
  if (!extension_config::is_configured(chrome_id)) return false;
  auto text = read_small_file(profile_root / "Default" / "Preferences", BROWSER_FILE_LIMIT);
  if (!text) return false;
  auto parsed = parse_json_noting_duplicates(*text);
  if (!parsed) return false;
  const auto& root = parsed->value;
  // Each level is tested for presence and type before it is indexed, because operator[] on a const
  // JSON value requires the key to exist.
  if (!root.is_object() || !root.contains("extensions") || !root["extensions"].is_object()) return false;
  const auto& extensions = root["extensions"];
  if (!extensions.contains("settings") || !extensions["settings"].is_object()) return false;
  return extensions["settings"].contains(std::string(chrome_id));
}

bool firefox_addon_installed(const fs::path& profiles_root) {
  std::error_code error;
  fs::directory_iterator profiles(profiles_root, error);
  if (error) return false;
  for (const auto& profile : profiles) {
    auto text = read_small_file(profile.path() / "extensions.json", BROWSER_FILE_LIMIT);
    // Entries without a readable extensions.json are passed over, and the search goes on with the
    // next profile.
    if (!text || !utf8::is_valid(*text)) continue;
    // A plain text search, not a parse: the add-on id anywhere in the file counts as installed.
    if (text->find(extension_config::firefox_addon_id()) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::span<const CatalogEntry> catalog() { return CATALOG; }

const CatalogEntry* find(std::string_view id) {
  for (const auto& entry : CATALOG) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

Machine Machine::process() {
  std::error_code error;
  // On Linux this link names the running program's file. If it cannot be read, `executable` stays
  // empty and the rest of `Machine` is still filled.
  auto executable = fs::read_symlink("/proc/self/exe", error);
  return Machine{platform::paths::Env::process(), error ? std::nullopt : std::optional<fs::path>(executable),
                 std::string(build::BUILD_CHROME_EXTENSION_ID), std::string(build::PUBLISHED_CHROME_EXTENSION_ID)};
}

std::string chrome_extension_id(const Machine& machine) {
  return extension_config::chrome_extension_id(machine.env, machine.build_chrome_id, machine.published_chrome_id);
}

bool is_present(const CatalogEntry& browser, const Machine& machine) {
  return platform::browsers::is_installed(browser.id, machine.env);
}

bool extension_installed(const CatalogEntry& browser, const platform::browsers::Folders& folders,
                         std::string_view chrome_id) {
  if (browser.family == Family::Firefox) return firefox_addon_installed(folders.profile_root);
  return chromium_extension_installed(folders.profile_root, chrome_id);
}

std::optional<std::string> read_small_file(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  // The last, shorter block makes read() fail while gcount() is still above zero, so the second
  // test keeps those bytes.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so the text can pass the limit by at most one buffer before the
    // file is given up. A file of exactly `limit` bytes is accepted.
    if (text.size() > limit) return std::nullopt;
  }
  // The loop ends on end of file and on a read error alike; bad() tells them apart, so a partly
  // read file is not returned as whole.
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace shotharbor::browsers
