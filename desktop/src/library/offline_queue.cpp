#include "library/offline_queue.hpp"

#include "util/os_error.hpp"

#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>

namespace shotharbor::offline_queue {

namespace fs = std::filesystem;

namespace {

constexpr const char* INDEX_NAME = "queue.json";
constexpr std::string_view NO_QUEUE_DIR = "Could not get queue directory";
// Far beyond any real queue, short of what would exhaust memory.
constexpr std::size_t MAX_INDEX_BYTES = std::size_t{256} << 20;

using util::os_error_text;

// Every read-modify-write of the index happens under this one lock, so two
// threads never rewrite the index from the same stale copy.
std::mutex& index_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ---------------------------------------------------------------- files

constexpr std::string_view UNREADABLE_PREFIX = "queue.json.unreadable-";
constexpr std::size_t ID_LENGTH = 36;

// ".<name>.tmp-XXXXXX": a file being written, or one whose writer died.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view MARK = ".tmp-";
  return name.size() > 1 + MARK.size() + 6 && name.front() == '.' &&
         name.substr(name.size() - 6 - MARK.size(), MARK.size()) == MARK;
}

// "<id>.<extension>", as payload_name makes them.
bool is_payload_name(std::string_view name) {
  if (name.size() <= ID_LENGTH || name[ID_LENGTH] != '.') return false;
  for (std::size_t i = 0; i < ID_LENGTH; ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<fs::path> index_path() {
  auto dir = get_queue_dir();
  if (!dir) return std::nullopt;
  return *dir / INDEX_NAME;
}

// Which version of the index file a parsed copy came from. Every write
// renames a new file into place, so another writer's change always shows up
// as a different identity.
struct FileIdentity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const fs::path& file, const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {file.string(), st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The last index read or written by this process, so a change to a long
// queue does not parse the whole file again. Guarded by index_mutex().
struct ParsedIndex {
  FileIdentity identity;
  std::vector<QueuedItem> items;
};
std::optional<ParsedIndex>& last_index() {
  static std::optional<ParsedIndex> cached;
  return cached;
}

// How many entries the index at `path` held when this process last read or
// wrote it, so the window can show the count without reading the index on
// its thread. Written under index_mutex(); read without it.
struct KnownCount {
  std::mutex mutex;
  std::string path;
  std::size_t count = 0;
};
KnownCount& known_count() {
  static KnownCount known;
  return known;
}

void note_count(const fs::path& file, std::size_t count) {
  auto& known = known_count();
  std::lock_guard lock(known.mutex);
  known.path = file.string();
  known.count = count;
}

// Only an index read whole that does not parse is Unparsable; a file that
// could not be read (too many open files, no memory, an I/O error) may well
// be fine, and is Failed with the error's text.
enum class IndexState { Missing, Readable, Unparsable, Failed };
struct IndexRead {
  IndexState state = IndexState::Missing;
  std::vector<QueuedItem> items;
  std::string error;
};

// Reads and parses the index (or takes the cached copy of the same file).
// A change takes the cached entries themselves rather than a copy: it writes
// them back, and the write caches them again.
enum class Use { Read, Change };
IndexRead read_index(const fs::path& file, Use use = Use::Read) {
  FileIdentity identity;
  auto read = platform::read_private_file(file, MAX_INDEX_BYTES, [&](const struct stat& st) {
    identity = identity_of(file, st);
    auto& cached = last_index();
    return cached && cached->identity == identity;
  });
  switch (read.state) {
    case platform::ReadState::Missing:
      note_count(file, 0);
      return {};
    case platform::ReadState::Unchanged: {
      note_count(file, last_index()->items.size());
      if (use == Use::Read) return {IndexState::Readable, last_index()->items};
      IndexRead taken{IndexState::Readable, std::move(last_index()->items)};
      last_index().reset();
      return taken;
    }
    case platform::ReadState::Unusable: {
      // A link, folder, FIFO, socket or device in its place was never
      // written by us and would block every change until removed by hand:
      // it goes aside (with whatever it holds) like an index that does not
      // parse. A regular file too large to be read may be ours and stays,
      // as does one that failed to read.
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return {IndexState::Unparsable, {}, read.error};
      }
      return {IndexState::Failed, {}, read.error};
    }
    case platform::ReadState::Failed:
      return {IndexState::Failed, {}, read.error};
    case platform::ReadState::Read:
      break;
  }
  auto items = parse_index(read.text);
  if (!items) {
    // It reads as empty until a change moves it aside.
    note_count(file, 0);
    return {IndexState::Unparsable, {}, items.error()};
  }
  note_count(file, items->size());
  if (use == Use::Read) last_index() = ParsedIndex{identity, *items};
  return {IndexState::Readable, std::move(*items)};
}

std::vector<QueuedItem> load_locked() {
  auto file = index_path();
  if (!file) return {};
  return read_index(*file).items;
}

// What a change starts from. An index that was read but does not parse is
// moved aside first (kept, never overwritten), and the change then starts
// from an empty queue. One that could not be read fails the change and stays.
std::expected<std::vector<QueuedItem>, std::string> load_for_change(const fs::path& dir) {
  const fs::path file = dir / INDEX_NAME;
  auto read = read_index(file, Use::Change);
  if (read.state == IndexState::Failed) {
    return std::unexpected(fmt::format("Could not read the queue index: {}", read.error));
  }
  if (read.state != IndexState::Unparsable) return std::move(read.items);
  const auto stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path aside = dir / fmt::format("{}{}", UNREADABLE_PREFIX, stamp);
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return std::unexpected(fmt::format("Could not move the unreadable queue index aside: {}", os_error_text(errno)));
  }
  return std::vector<QueuedItem>{};
}

std::expected<void, std::string> save_locked(const fs::path& dir, std::vector<QueuedItem> items) {
  if (auto made = platform::make_private_folder(dir); !made) return std::unexpected(made.error());
  const fs::path file = dir / INDEX_NAME;
  last_index().reset();
  if (auto written = platform::write_file_atomically(file, format_index(items), 0600); !written) return written;
  note_count(file, items.size());
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) last_index() = ParsedIndex{identity_of(file, st), std::move(items)};
  return {};
}

// Runs `change` on the current entries and writes the result, all under the
// index lock.
std::expected<void, std::string> change_queue(const std::function<void(std::vector<QueuedItem>&)>& change) {
  auto dir = get_queue_dir();
  if (!dir) return std::unexpected(std::string(NO_QUEUE_DIR));
  std::lock_guard lock(index_mutex());
  if (auto made = platform::make_private_folder(*dir); !made) return std::unexpected(made.error());
  auto items = load_for_change(*dir);
  if (!items) return std::unexpected(items.error());
  change(*items);
  return save_locked(*dir, std::move(*items));
}

// True when `data_path` names a file directly inside the queue folder: the
// index is data on disk, and a path pointing elsewhere must never make us
// read or delete someone else's file.
bool inside_queue_dir(const std::string& data_path) {
  auto dir = get_queue_dir();
  if (!dir) return false;
  const fs::path path = fs::path(data_path).lexically_normal();
  if (!path.is_absolute() || !path.has_filename()) return false;
  const std::string name = path.filename().string();
  if (name == "." || name == ".." || name == INDEX_NAME) return false;
  return path.parent_path() == dir->lexically_normal();
}

}  // namespace

std::expected<int, std::string> open_payload(const std::string& data_path) {
  if (!inside_queue_dir(data_path)) return std::unexpected("the payload is not inside the queue folder");
  const int fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("the payload is not a regular file");
  }
  return fd;
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies `source` (a regular file only) to `target` through a temporary file
// in the same folder, flushed before the rename.
std::expected<void, std::string> copy_payload(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return std::unexpected(fmt::format("{} is not a regular file", source.string()));
  }
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(os_error_text(err));
  }
  int err = 0;
  if (::fchmod(out, 0600) != 0) err = errno;
  std::array<char, 1 << 16> buffer{};
  while (err == 0) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (got == 0) break;
    if (!write_all(out, buffer.data(), static_cast<std::size_t>(got))) err = errno;
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

QueuedItem new_entry(QueuedItemType type, bool is_private, std::string id) {
  QueuedItem item;
  item.id = std::move(id);
  item.item_type = std::move(type);
  item.created_at = now_rfc3339();
  item.retry_count = 0;
  item.is_private = is_private;
  return item;
}

QueuedItemType payload_case(PayloadKind kind, const std::string& filename, const std::string& mime_type,
                            const std::string& data_path) {
  switch (kind) {
    case PayloadKind::Screenshot:
      return QueuedScreenshot{filename, data_path};
    case PayloadKind::Video:
      return QueuedVideo{filename, data_path};
    case PayloadKind::File:
      break;
  }
  return QueuedFile{filename, mime_type, data_path};
}

// Writes the payload with `write`, then appends its entry.
std::expected<std::string, std::string> queue_payload(
    PayloadKind kind, const std::string& filename, const std::string& mime_type, bool is_private,
    const std::function<std::expected<void, std::string>(const fs::path&)>& write) {
  auto dir = get_queue_dir();
  if (!dir) return std::unexpected(std::string(NO_QUEUE_DIR));
  if (auto made = platform::make_private_folder(*dir); !made) return std::unexpected(made.error());
  std::string id = new_id();
  const fs::path payload = *dir / payload_name(id, kind, filename);
  if (auto written = write(payload); !written) return std::unexpected(written.error());
  auto item = new_entry(payload_case(kind, filename, mime_type, payload.string()), is_private, id);
  if (auto added = add_to_queue(item); !added) {
    // Without its entry the payload would never be uploaded nor deleted.
    ::unlink(payload.c_str());
    return std::unexpected(added.error());
  }
  return id;
}

}  // namespace
// ---------------------------------------------------------------- the store

std::optional<fs::path> get_queue_dir() {
  auto base = platform::paths::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "offline_queue";
}

std::size_t queued_count() {
  auto file = index_path();
  if (!file) return 0;
  auto& known = known_count();
  std::lock_guard lock(known.mutex);
  return known.path == file->string() ? known.count : 0;
}

std::vector<QueuedItem> load_queue() {
  std::lock_guard lock(index_mutex());
  return load_locked();
}

std::expected<void, std::string> save_queue(const std::vector<QueuedItem>& items) {
  auto dir = get_queue_dir();
  if (!dir) return std::unexpected(std::string(NO_QUEUE_DIR));
  std::lock_guard lock(index_mutex());
  if (auto made = platform::make_private_folder(*dir); !made) return std::unexpected(made.error());
  // Keep an unreadable index rather than silently replacing it.
  if (auto current = load_for_change(*dir); !current) return std::unexpected(current.error());
  return save_locked(*dir, items);
}

std::expected<void, std::string> add_to_queue(const QueuedItem& item) {
  return change_queue([&](std::vector<QueuedItem>& items) { items.push_back(item); });
}

std::expected<std::string, std::string> queue_screenshot(const std::string& filename, std::string_view png,
                                                         bool is_private) {
  return queue_payload(PayloadKind::Screenshot, filename, {}, is_private,
                       [&](const fs::path& payload) { return platform::write_file_atomically(payload, png, 0600); });
}

std::expected<std::string, std::string> queue_video(const std::string& filename, std::string_view bytes,
                                                    bool is_private) {
  return queue_payload(PayloadKind::Video, filename, {}, is_private,
                       [&](const fs::path& payload) { return platform::write_file_atomically(payload, bytes, 0600); });
}

std::expected<std::string, std::string> queue_video(const std::string& filename, const api::FileContent& source,
                                                    bool is_private) {
  return queue_payload(PayloadKind::Video, filename, {}, is_private,
                       [&](const fs::path& payload) { return copy_payload(source.path, payload); });
}

std::expected<std::string, std::string> queue_file(const std::string& filename, const std::string& mime_type,
                                                   std::string_view bytes, bool is_private) {
  return queue_payload(PayloadKind::File, filename, mime_type, is_private,
                       [&](const fs::path& payload) { return platform::write_file_atomically(payload, bytes, 0600); });
}

std::expected<std::string, std::string> queue_file(const std::string& filename, const std::string& mime_type,
                                                   const api::FileContent& source, bool is_private) {
  return queue_payload(PayloadKind::File, filename, mime_type, is_private,
                       [&](const fs::path& payload) { return copy_payload(source.path, payload); });
}

std::expected<std::string, std::string> queue_link(const std::string& url, const std::string& title, bool is_private) {
  auto item = new_entry(QueuedLink{url, title}, is_private, new_id());
  if (auto added = add_to_queue(item); !added) return std::unexpected(added.error());
  return item.id;
}

std::expected<std::string, std::string> queue_text(const std::string& content, const std::string& title,
                                                   bool is_private) {
  auto item = new_entry(QueuedText{content, title}, is_private, new_id());
  if (auto added = add_to_queue(item); !added) return std::unexpected(added.error());
  return item.id;
}

std::expected<void, std::string> remove_from_queue(const std::string& id) {
  std::optional<std::string> payload;
  auto saved = change_queue([&](std::vector<QueuedItem>& items) {
    auto found = std::find_if(items.begin(), items.end(), [&](const QueuedItem& item) { return item.id == id; });
    if (found == items.end()) return;
    payload = data_path_of(*found);
    items.erase(found);
  });
  // The payload goes only once its entry is gone from disk, and only when it
  // lies inside the queue folder.
  if (saved && payload && inside_queue_dir(*payload)) ::unlink(payload->c_str());
  return saved;
}

std::expected<void, std::string> raise_retry_count(const std::string& id) {
  return change_queue([&](std::vector<QueuedItem>& items) {
    auto found = std::find_if(items.begin(), items.end(), [&](const QueuedItem& item) { return item.id == id; });
    if (found != items.end() && found->retry_count < std::numeric_limits<std::uint32_t>::max()) ++found->retry_count;
  });
}

void remove_left_overs() {
  auto dir = get_queue_dir();
  if (!dir) return;
  std::lock_guard lock(index_mutex());
  auto read = read_index(*dir / INDEX_NAME);
  const bool entries_known = read.state == IndexState::Missing || read.state == IndexState::Readable;
  std::set<std::string> named;
  for (const auto& item : read.items) {
    if (auto path = data_path_of(item)) named.insert(fs::path(*path).filename().string());
  }
  // Entries in an index kept aside may still be recovered by hand.
  std::vector<std::string> kept_aside;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(*dir, error)) {
    std::error_code kind_error;
    if (entry.path().filename().string().starts_with(UNREADABLE_PREFIX) &&
        entry.symlink_status(kind_error).type() == fs::file_type::regular) {
      kept_aside.push_back(read_text(entry.path()));
    }
  }

  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : fs::directory_iterator(*dir, error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - modified < LEFT_OVER_MIN_AGE) continue;
    bool left_over = is_temporary_name(name);
    if (!left_over && entries_known && is_payload_name(name) && !named.contains(name)) {
      const std::string_view id = std::string_view(name).substr(0, ID_LENGTH);
      left_over = std::none_of(kept_aside.begin(), kept_aside.end(),
                               [&](const std::string& text) { return text.find(id) != std::string::npos; });
    }
    if (left_over) ::unlink(entry.path().c_str());
  }
}

}  // namespace shotharbor::offline_queue
