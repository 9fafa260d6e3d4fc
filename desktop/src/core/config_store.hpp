#pragma once
// The JSON key-value store of config.json: one object per file for the whole
// process, read when first opened; every later opening answers the same
// object, so a value set by one operation is seen by the next at once, from
// any thread. Changes that others make to the file while we run are not seen.
//
//   auto store = config_store::open();          // config.json in the data folder
//   if (store) { (*store)->set("tier", "pro"); auto saved = (*store)->save(); }
//
// A file that cannot be parsed, is no regular file (a link, a pipe) or is
// larger than MAX_FILE_BYTES opens as an empty store; it is first moved aside
// (config.json.corrupt-<UTC time>) so that a hand edit with a typo loses
// nothing. A file that could not be read just now (no descriptor left, an I/O
// error), or a data folder that is a link, fails the opening instead: nothing
// is moved or replaced, and the next opening tries again. Saving writes the
// whole store atomically, 0600 in a 0700 folder.

#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::config_store {

using Json = nlohmann::json;

inline constexpr std::string_view CONFIG_FILE = "config.json";
// Settings and an account snapshot take a few kilobytes; a larger file is not ours.
inline constexpr std::size_t MAX_FILE_BYTES = 4 << 20;

class Store {
 public:
  // A value with the keys its text in the file repeated (pointers relative to
  // the value), for readers that refuse repeated fields.
  struct Entry {
    Json value;
    std::vector<DuplicateKey> duplicates;
  };

  const std::filesystem::path& path() const { return file_; }

  std::optional<Json> get(std::string_view key) const;
  std::optional<Entry> get_entry(std::string_view key) const;
  std::vector<std::string> keys() const;

  // In memory only, until the next save.
  void set(std::string_view key, Json value);
  void remove(std::string_view key);
  void clear();

  // Writes the whole store to its file now, creating its folder. Fails with a
  // text for the user; the values stay set in memory either way.
  std::expected<void, std::string> save();

 private:
  explicit Store(std::filesystem::path file);
  std::expected<void, std::string> load();
  std::expected<void, std::string> move_bad_file_aside();

  friend std::expected<std::shared_ptr<Store>, std::string> open_path(const std::filesystem::path& file);

  mutable std::mutex mutex_;
  std::filesystem::path file_;
  Json values_ = Json::object();
  std::map<std::string, std::vector<DuplicateKey>, std::less<>> duplicates_;
  // A file we could not read or parse still lies where saving would replace it.
  bool bad_file_in_place_ = false;
};

// The store of `file_name` in the application's data folder. Fails when that
// folder cannot be named (no home folder), is refused, or the file could not
// be read now.
std::expected<std::shared_ptr<Store>, std::string> open(std::string_view file_name = CONFIG_FILE);

// The store of a file anywhere; the same object for the same path.
std::expected<std::shared_ptr<Store>, std::string> open_path(const std::filesystem::path& file);

}  // namespace shotharbor::config_store
