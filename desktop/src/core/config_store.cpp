#include "core/config_store.hpp"

#include "util/os_error.hpp"

#include "core/logging.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shotharbor::config_store {

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::config_store";

using util::os_error_text;

// The stores opened so far, one per file, kept for the whole process.
std::mutex STORES_MUTEX;
std::map<std::filesystem::path, std::shared_ptr<Store>>& stores() {
  static auto* map = new std::map<std::filesystem::path, std::shared_ptr<Store>>;
  return *map;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// "~1" and "~0" back to "/" and "~".
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

}  // namespace

Store::Store(std::filesystem::path file) : file_(std::move(file)) {}

std::expected<void, std::string> Store::load() {
  platform::FileRead read = platform::read_private_file(file_, MAX_FILE_BYTES);
  switch (read.state) {
    case platform::ReadState::Missing:
      return {};
    case platform::ReadState::Failed:
      // Most likely passing (no descriptor left, an I/O error): the file
      // stays as it is, and the next opening reads it again.
      logging::warn(MODULE, "store file could not be read", {{"path", file_}, {"error", read.error}});
      return std::unexpected(read.error);
    case platform::ReadState::Read:
    case platform::ReadState::Unchanged: {
      if (blank(read.text)) return {};
      auto parsed = parse_json_noting_duplicates(read.text);
      if (parsed && parsed->value.is_object()) {
        values_ = std::move(parsed->value);
        for (DuplicateKey& d : parsed->duplicates) {
          // A repeated top-level key is no error of the store: the last one wins.
          if (d.object.empty()) continue;
          const std::size_t end = d.object.find('/', 1);
          const std::string key = unescape_token(std::string_view(d.object).substr(1, end - 1));
          d.object = end == std::string::npos ? std::string() : d.object.substr(end);
          duplicates_[key].push_back(std::move(d));
        }
        return {};
      }
      break;
    }
    case platform::ReadState::Unusable:
      break;
  }

  // Not JSON, not an object, or no regular file of ours: start empty, keeping the file.
  bad_file_in_place_ = true;
  (void)move_bad_file_aside();
  return {};
}

std::expected<void, std::string> Store::move_bad_file_aside() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string base = fmt::format("{}.corrupt-{:%Y%m%dT%H%M%SZ}", file_.string(), now);
  std::filesystem::path aside = base;
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside)); ++n) {
    aside = fmt::format("{}-{}", base, n);
  }
  // It may hold an API key from an old version, so only we may read it; the
  // mode is set on what we opened, never through a link.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, 0600);
  if (fd >= 0) ::close(fd);
  if (::rename(file_.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      // Someone removed it meanwhile: nothing left to keep.
      bad_file_in_place_ = false;
      return {};
    }
    logging::warn(MODULE, "unreadable store file could not be moved aside",
                  {{"path", file_}, {"error", os_error_text(err)}});
    return std::unexpected(os_error_text(err));
  }
  bad_file_in_place_ = false;
  logging::warn(MODULE, "unreadable store file moved aside; starting empty", {{"path", file_}, {"moved_to", aside}});
  return {};
}

std::optional<Json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

std::optional<Store::Entry> Store::get_entry(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  Entry entry{*it, {}};
  if (auto d = duplicates_.find(key); d != duplicates_.end()) entry.duplicates = d->second;
  return entry;
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : values_.items()) out.push_back(key);
  return out;
}

void Store::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  if (auto d = duplicates_.find(key); d != duplicates_.end()) duplicates_.erase(d);
}

void Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  if (auto d = duplicates_.find(key); d != duplicates_.end()) duplicates_.erase(d);
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  values_ = Json::object();
  duplicates_.clear();
}

std::expected<void, std::string> Store::save() {
  std::lock_guard lock(mutex_);
  if (bad_file_in_place_) {
    if (auto moved = move_bad_file_aside(); !moved) {
      return std::unexpected(fmt::format("Could not save {}: the unreadable file there could not be moved aside: {}",
                                         file_.string(), moved.error()));
    }
  }
  // The folder holds account data: ours alone, even when an older version made it.
  if (auto made = platform::make_private_folder(file_.parent_path()); !made) return std::unexpected(made.error());
  const std::string text = values_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  return platform::write_file_atomically(file_, text, 0600);
}

std::expected<std::shared_ptr<Store>, std::string> open_path(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) absolute = file;
  const std::filesystem::path key = absolute.lexically_normal();
  std::lock_guard lock(STORES_MUTEX);
  auto& map = stores();
  if (auto it = map.find(key); it != map.end()) return it->second;
  std::shared_ptr<Store> store(new Store(key));
  // A store that could not be read is not kept, so the next opening tries again.
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  map.emplace(key, store);
  return store;
}

std::expected<std::shared_ptr<Store>, std::string> open(std::string_view file_name) {
  auto dir = platform::paths::app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return open_path(*dir / file_name);
}

}  // namespace shotharbor::config_store
