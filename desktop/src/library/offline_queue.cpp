#include "library/offline_queue.hpp"

#include "build_config.hpp"
#include "cloud/auth_store.hpp"
#include "core/logging.hpp"
#include "core/run_flags.hpp"
#include "core/state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

namespace shotharbor::offline_queue {

namespace fs = std::filesystem;

namespace {

constexpr const char* INDEX_NAME = "queue.json";
constexpr std::string_view NO_QUEUE_DIR = "Could not get queue directory";
// Far beyond any real queue, short of what would exhaust memory.
constexpr std::size_t MAX_INDEX_BYTES = std::size_t{256} << 20;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Every read-modify-write of the index happens under this one lock, so two
// threads never rewrite the index from the same stale copy.
std::mutex& index_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The worker and the manual sync never sweep at the same time, so an entry
// is not uploaded twice.
std::mutex& sync_mutex() {
  static std::mutex mutex;
  return mutex;
}

// ---------------------------------------------------------------- format

template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};

// A JSON string as the index writes it: standard escapes, other control
// characters as \u00xx, everything else as UTF-8.
void append_string(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) {
    // Rare (a path that is not UTF-8): the library's replacement with U+FFFD.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_field(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                  bool last = false) {
  out += indent;
  out.push_back('"');
  out += key;
  out += "\": ";
  append_string(out, value);
  out += last ? "\n" : ",\n";
}

void append_item(std::string& out, const QueuedItem& item) {
  out += "  {\n";
  append_field(out, "    ", "id", item.id);
  out += "    \"item_type\": {\n";
  constexpr std::string_view in = "      ";
  std::visit(Overloaded{
                 [&](const QueuedScreenshot& c) {
                   append_field(out, in, "type", "Screenshot");
                   append_field(out, in, "filename", c.filename);
                   append_field(out, in, "data_path", c.data_path, true);
                 },
                 [&](const QueuedVideo& c) {
                   append_field(out, in, "type", "Video");
                   append_field(out, in, "filename", c.filename);
                   append_field(out, in, "data_path", c.data_path, true);
                 },
                 [&](const QueuedFile& c) {
                   append_field(out, in, "type", "File");
                   append_field(out, in, "filename", c.filename);
                   append_field(out, in, "mime_type", c.mime_type);
                   append_field(out, in, "data_path", c.data_path, true);
                 },
                 [&](const QueuedLink& c) {
                   append_field(out, in, "type", "Link");
                   append_field(out, in, "url", c.url);
                   append_field(out, in, "title", c.title, true);
                 },
                 [&](const QueuedText& c) {
                   append_field(out, in, "type", "Text");
                   append_field(out, in, "content", c.content);
                   append_field(out, in, "title", c.title, true);
                 },
             },
             item.item_type);
  out += "    },\n";
  append_field(out, "    ", "created_at", item.created_at);
  out += fmt::format("    \"retry_count\": {},\n", item.retry_count);
  out += item.is_private ? "    \"is_private\": true\n" : "    \"is_private\": false\n";
  out += "  }";
}

using Json = nlohmann::json;

std::optional<std::string> text_field(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::expected<QueuedItemType, std::string> decode_type(const Json& value) {
  if (!value.is_object()) return std::unexpected("item_type is not an object");
  auto type = text_field(value, "type");
  if (!type) return std::unexpected("item_type has no type");
  auto need = [&](const char* key) -> std::expected<std::string, std::string> {
    auto field = text_field(value, key);
    if (!field) return std::unexpected(fmt::format("{} entry without text {}", *type, key));
    return *field;
  };
  auto filename = [&] { return need("filename"); };
  if (*type == "Screenshot" || *type == "Video") {
    auto name = filename();
    auto path = need("data_path");
    if (!name) return std::unexpected(name.error());
    if (!path) return std::unexpected(path.error());
    if (*type == "Screenshot") return QueuedScreenshot{*name, *path};
    return QueuedVideo{*name, *path};
  }
  if (*type == "File") {
    auto name = filename();
    auto mime = need("mime_type");
    auto path = need("data_path");
    if (!name) return std::unexpected(name.error());
    if (!mime) return std::unexpected(mime.error());
    if (!path) return std::unexpected(path.error());
    return QueuedFile{*name, *mime, *path};
  }
  if (*type == "Link" || *type == "Text") {
    auto first = need(*type == "Link" ? "url" : "content");
    auto title = need("title");
    if (!first) return std::unexpected(first.error());
    if (!title) return std::unexpected(title.error());
    if (*type == "Link") return QueuedLink{*first, *title};
    return QueuedText{*first, *title};
  }
  return std::unexpected(fmt::format("unknown item type {}", *type));
}

std::expected<QueuedItem, std::string> decode_item(const Json& value) {
  if (!value.is_object()) return std::unexpected("entry is not an object");
  QueuedItem item;
  auto id = text_field(value, "id");
  auto created = text_field(value, "created_at");
  if (!id) return std::unexpected("entry without text id");
  if (!created) return std::unexpected("entry without text created_at");
  item.id = *id;
  item.created_at = *created;
  auto type_value = value.find("item_type");
  if (type_value == value.end()) return std::unexpected("entry without item_type");
  auto type = decode_type(*type_value);
  if (!type) return std::unexpected(type.error());
  item.item_type = std::move(*type);
  auto retry = value.find("retry_count");
  if (retry == value.end() || !retry->is_number_unsigned() ||
      retry->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("entry without a 32-bit retry_count");
  }
  item.retry_count = static_cast<std::uint32_t>(retry->get<std::uint64_t>());
  if (auto is_private = value.find("is_private"); is_private != value.end()) {
    if (!is_private->is_boolean()) return std::unexpected("is_private is not a boolean");
    item.is_private = is_private->get<bool>();
  }
  return item;
}

// ---------------------------------------------------------------- files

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

enum class IndexState { Missing, Readable, Unreadable };
struct IndexRead {
  IndexState state = IndexState::Missing;
  std::vector<QueuedItem> items;
};

// Reads and parses the index (or takes the cached copy of the same file).
IndexRead read_index(const fs::path& file) {
  FileIdentity identity;
  auto read = platform::read_private_file(file, MAX_INDEX_BYTES, [&](const struct stat& st) {
    identity = identity_of(file, st);
    auto& cached = last_index();
    return cached && cached->identity == identity;
  });
  switch (read.state) {
    case platform::ReadState::Missing:
      return {IndexState::Missing, {}};
    case platform::ReadState::Unchanged:
      return {IndexState::Readable, last_index()->items};
    case platform::ReadState::Unusable:
    case platform::ReadState::Failed:
      return {IndexState::Unreadable, {}};
    case platform::ReadState::Read:
      break;
  }
  auto items = parse_index(read.text);
  if (!items) return {IndexState::Unreadable, {}};
  last_index() = ParsedIndex{identity, *items};
  return {IndexState::Readable, std::move(*items)};
}

std::vector<QueuedItem> load_locked() {
  auto file = index_path();
  if (!file) return {};
  return read_index(*file).items;
}

// What a change starts from. An index that exists but cannot be read or
// parsed is moved aside first (kept, never overwritten), and the change then
// starts from an empty queue.
std::expected<std::vector<QueuedItem>, std::string> load_for_change(const fs::path& dir) {
  const fs::path file = dir / INDEX_NAME;
  auto read = read_index(file);
  if (read.state != IndexState::Unreadable) return std::move(read.items);
  const auto stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path aside = dir / fmt::format("queue.json.unreadable-{}", stamp);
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

// Opens a payload for reading: inside the queue folder, no symbolic link, a
// regular file. Answers the descriptor or the error text.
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
  if (auto added = add_to_queue(item); !added) return std::unexpected(added.error());
  return id;
}

}  // namespace

// ---------------------------------------------------------------- entries and format

std::optional<std::string> data_path_of(const QueuedItem& item) {
  return std::visit(Overloaded{
                        [](const QueuedScreenshot& c) -> std::optional<std::string> { return c.data_path; },
                        [](const QueuedVideo& c) -> std::optional<std::string> { return c.data_path; },
                        [](const QueuedFile& c) -> std::optional<std::string> { return c.data_path; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    item.item_type);
}

std::string format_index(const std::vector<QueuedItem>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  out.reserve(items.size() * 320);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",\n";
    append_item(out, items[i]);
  }
  out += "\n]";
  return out;
}

std::expected<std::vector<QueuedItem>, std::string> parse_index(std::string_view text) {
  // nlohmann keeps the last of two equal keys; the index counts that as
  // unreadable, so keys are tracked per open object while parsing.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json document;
  try {
    document = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (duplicate) return std::unexpected("a key is given twice");
  if (!document.is_array()) return std::unexpected("the index is not an array");
  std::vector<QueuedItem> items;
  items.reserve(document.size());
  for (const auto& value : document) {
    auto item = decode_item(value);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::string payload_name(std::string_view id, PayloadKind kind, std::string_view filename) {
  if (kind == PayloadKind::Screenshot) return fmt::format("{}.png", id);
  const auto dot = filename.rfind('.');
  std::string_view extension;
  if (dot != std::string_view::npos) {
    extension = filename.substr(dot + 1);
  } else {
    extension = kind == PayloadKind::Video ? "mov" : "bin";
  }
  // The extension comes from the caller's file name: keep it to one name
  // inside the queue folder.
  std::string safe(extension);
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fmt::format("{}.{}", id, safe);
}

std::string new_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled < bytes.size()) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id += fmt::format("{:02x}", bytes[i]);
  }
  return id;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

// ---------------------------------------------------------------- the store

std::optional<fs::path> get_queue_dir() {
  auto base = platform::paths::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "offline_queue";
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

// ---------------------------------------------------------------- syncing

namespace {

void emit_status(AppHandle& app, std::string_view status, std::size_t count) {
  nlohmann::ordered_json payload;
  payload["status"] = status;
  payload["count"] = count;
  app.emit("sync-status", payload);
}

void emit_end_of_pass(AppHandle& app) {
  const auto left = load_queue().size();
  emit_status(app, left > 0 ? "pending" : "idle", left);
}

struct Account {
  std::string api_base;
  std::string api_key;
};

std::optional<Account> connected_account(AppHandle& app) {
  auto state = app.shared().app.lock();
  if (!state->connected || !state->api_key) return std::nullopt;
  return Account{state->api_base, *state->api_key};
}

std::expected<api::FileContent, api::ApiError> readable_payload(const std::string& data_path) {
  auto fd = open_payload(data_path);
  if (!fd) return std::unexpected(api::ApiError::api(fmt::format("queue read failed: {}", fd.error())));
  ::close(*fd);
  return api::FileContent{fs::path(data_path)};
}

}  // namespace

std::expected<void, api::ApiError> sync_item(AppHandle&, const std::string& api_base, const std::string& api_key,
                                             const QueuedItem& item) {
  auto done = [](const auto& answer) -> std::expected<void, api::ApiError> {
    if (!answer) return std::unexpected(answer.error());
    return {};
  };
  // Payloads are streamed from disk rather than read whole: videos can be large.
  return std::visit(
      Overloaded{
          [&](const QueuedScreenshot& c) -> std::expected<void, api::ApiError> {
            auto content = readable_payload(c.data_path);
            if (!content) return std::unexpected(content.error());
            return done(api::upload_screenshot(api_base, api_key, *content, c.filename, std::nullopt, item.is_private));
          },
          [&](const QueuedVideo& c) -> std::expected<void, api::ApiError> {
            auto content = readable_payload(c.data_path);
            if (!content) return std::unexpected(content.error());
            return done(api::upload_video(api_base, api_key, c.filename, *content, item.is_private));
          },
          [&](const QueuedFile& c) -> std::expected<void, api::ApiError> {
            auto content = readable_payload(c.data_path);
            if (!content) return std::unexpected(content.error());
            return done(api::upload_file(api_base, api_key, c.filename, c.mime_type, *content, item.is_private));
          },
          [&](const QueuedLink& c) -> std::expected<void, api::ApiError> {
            return done(api::create_link_item(api_base, api_key, c.url, c.title, item.is_private));
          },
          [&](const QueuedText& c) -> std::expected<void, api::ApiError> {
            return done(api::create_text_item(api_base, api_key, c.content, c.title, item.is_private));
          },
      },
      item.item_type);
}

std::expected<std::uint32_t, std::string> sync_now(AppHandle& app) {
  auto account = connected_account(app);
  if (!account) return std::unexpected("Not connected to ShotHarbor");
  std::lock_guard sweep(sync_mutex());
  std::uint32_t uploaded = 0;
  for (const auto& item : load_queue()) {
    auto result = sync_item(app, account->api_base, account->api_key, item);
    if (result) {
      (void)remove_from_queue(item.id);
      ++uploaded;
    } else if (result.error().kind == api::ApiErrorKind::Unauthorized) {
      auth_store::mark_needs_reconnect(app);
      break;
    }
  }
  emit_end_of_pass(app);
  return uploaded;
}

void run_worker_pass(AppHandle& app, const std::function<bool()>& online) {
  auto account = connected_account(app);
  if (!account) return;
  std::lock_guard sweep(sync_mutex());
  auto items = load_queue();
  if (items.empty()) return;
  // Offline, every attempt would fail; the probe is asked only when there is
  // something to send.
  if (!online()) return;
  emit_status(app, "syncing", items.size());
  for (const auto& item : items) {
    if (item.retry_count >= MAX_WORKER_ATTEMPTS) continue;
    auto result = sync_item(app, account->api_base, account->api_key, item);
    if (result) {
      (void)remove_from_queue(item.id);
      continue;
    }
    if (result.error().kind == api::ApiErrorKind::Unauthorized) {
      auth_store::mark_needs_reconnect(app);
      break;
    }
    // A request that never got through (no connection, a time-out) says
    // nothing about the entry. An answer the client could not decode did
    // reach the service and counts, or the entry would be sent forever.
    const auto& error = result.error();
    if (error.kind == api::ApiErrorKind::Request && error.message != api::DECODE_ERROR &&
        error.message != api::BUILDER_ERROR) {
      continue;
    }
    (void)raise_retry_count(item.id);
  }
  emit_end_of_pass(app);
}

void run_sync_worker(AppHandle& app, const std::function<bool()>& online) {
  while (SYNC_ACTIVE.load()) {
    run_worker_pass(app, online);
    for (int step = 0; step < 30 && SYNC_ACTIVE.load(); ++step) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void start_sync_worker(AppHandle& app) {
  if (SYNC_ACTIVE.exchange(true)) return;
  // The handle lives as long as the process; the thread is never joined.
  try {
    std::thread([&app] { run_sync_worker(app, [] { return is_online(); }); }).detach();
  } catch (const std::system_error& error) {
    // Without its worker the queue would only ever grow.
    logging::record_panic(fmt::format("could not start the offline sync worker: {}", error.what()));
    std::abort();
  }
}

// ---------------------------------------------------------------- reachability

namespace {

std::optional<sockaddr_in> parse_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  unsigned port = 0;
  auto port_text = text.substr(colon + 1);
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

}  // namespace

std::string probe_address() {
  static const std::string address = [] {
    const char* override_address = std::getenv("SHOTHARBOR_PROBE_ADDR");
    return std::string(override_address != nullptr && *override_address != '\0' ? override_address : build::PROBE_ADDR);
  }();
  return address;
}

bool is_online() { return is_online(probe_address(), PROBE_TIMEOUT); }

bool is_online(std::string_view text, std::chrono::milliseconds timeout) {
  auto address = parse_address(text);
  if (!address) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd poller{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&poller, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t size = sizeof error;
    connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return connected;
}

}  // namespace shotharbor::offline_queue
