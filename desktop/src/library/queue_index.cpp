/*
 * Turns queue entries into the index text and back, and makes the ids, payload names and
 * timestamps that go with them. format_index writes entry by entry through append_item, while
 * parse_index sends each array element through decode_item and decode_type and gives up at the
 * first one that doesn't fit. The keys written on one side must match those looked up on the
 * other, or a saved index no longer loads. Nothing here touches the index file or takes a lock;
 * that is left to the caller.
 */
#include "library/queue_index.hpp"

#include "util/json_reader.hpp"
#include "util/overloaded.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <random>

namespace shotharbor::offline_queue {

namespace {

using util::Overloaded;

// ---------------------------------------------------------------- format

void append_escape(std::string& out, unsigned char c) {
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
      out += fmt::format("\\u{:04x}", c);
  }
}

// A JSON string as the index writes it: standard escapes, other control
// characters as \u00xx, everything else as UTF-8. Runs that need no escape
// are copied whole: a long queue's index is mostly such text.
void append_string(std::string& out, std::string_view text) {
  // Pure ASCII is valid UTF-8 already, so the validity check runs only when some byte has its high
  // bit set.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && !utf8::is_valid(text)) {
    // Rare (a path that is not UTF-8): the library's replacement with U+FFFD.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // dump has already written the surrounding quotes, so the text must not go through the quoting
    // below as well.
    return;
  }
  out.push_back('"');
  // run is the start of the text not yet copied. For a"b the quote at index 1 copies "a", appends
  // the escape and sets run to 2; the tail "b" is copied after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// The key goes out unescaped, so it must be a plain literal. last drops the comma, which JSON
// doesn't allow after an object's final field.
void append_field(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                  bool last = false) {
  out += indent;
  out.push_back('"');
  out += key;
  out += "\": ";
  append_string(out, value);
  out += last ? "\n" : ",\n";
}

// Ends without a newline or comma, because format_index decides whether another entry or the
// closing bracket follows.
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

// A missing key and a value that isn't a string both give nullopt, so callers report them with the
// same error.
std::optional<std::string> text_field(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Picks the entry's type by its "type" text and requires every field append_item writes for that
// type. Keys it doesn't know are ignored, but an unknown type is an error, which makes the whole
// index unparsable.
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
    // Link and Text differ only in the key of their first field, so they share the checks for both
    // fields.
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
  // Negative numbers and fractions aren't unsigned and are refused. The range check comes before
  // the narrowing cast: 4294967296 would otherwise wrap to 0.
  if (retry == value.end() || !retry->is_number_unsigned() ||
      retry->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("entry without a 32-bit retry_count");
  }
  item.retry_count = static_cast<std::uint32_t>(retry->get<std::uint64_t>());
  // The one optional field: without it the entry keeps the default of QueuedItem, but a value of
  // another type is still an error.
  if (auto is_private = value.find("is_private"); is_private != value.end()) {
    if (!is_private->is_boolean()) return std::unexpected("is_private is not a boolean");
    item.is_private = is_private->get<bool>();
  }
  return item;
}


}  // namespace

// ---------------------------------------------------------------- entries and format

std::optional<std::string> data_path_of(const QueuedItem& item) {
  // Links and texts fall to the generic last case, since they have no payload file. A new type
  // that has one needs its own case here, or removing its entry would leave the file behind and
  // remove_left_overs would not see it as named.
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
  // Only a size guess to save reallocations; longer entries still fit because the string grows.
  out.reserve(items.size() * 400);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every entry but the first, so no comma trails the last one.
    if (i > 0) out += ",\n";
    append_item(out, items[i]);
  }
  out += "\n]";
  return out;
}

std::expected<std::vector<QueuedItem>, std::string> parse_index(std::string_view text) {
  // The library's own parser keeps the last of two equal keys; the index
  // counts that as unreadable. The noting reader costs time in proportion to
  // the text (a filtering parse rescans each finished array, which made a long
  // queue's index quadratic to read).
  auto parsed = parse_json_noting_duplicates(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->duplicates.empty()) return std::unexpected("a key is given twice");
  const Json& document = parsed->value;
  if (!document.is_array()) return std::unexpected("the index is not an array");
  std::vector<QueuedItem> items;
  items.reserve(document.size());
  for (const auto& value : document) {
    auto item = decode_item(value);
    // One bad entry fails the whole index instead of being skipped. Skipping it would let the next
    // change rewrite the index without it, whereas an error makes that change move the file aside
    // first.
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Names the payload after the entry's id, so equal file names don't collide in the folder.
// Screenshots get .png whatever their file name says.
std::string payload_name(std::string_view id, PayloadKind kind, std::string_view filename) {
  if (kind == PayloadKind::Screenshot) return fmt::format("{}.png", id);
  // Only the part after the last dot counts: "a.tar.gz" gives "gz", and "name." gives an empty
  // extension, so the result ends in a dot.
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
  // A slash would point into a subfolder, and a zero byte would cut the name short in system
  // calls. With both replaced, "x.b/c" ends in ".b_c".
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fmt::format("{}.{}", id, safe);
}

// Makes a random version 4 UUID in lower-case hex, 36 characters with hyphens. The left-over
// cleanup recognises payload files by this shape, so a change here must be matched in
// is_payload_name.
std::string new_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
  // until the array is full. Any other error leaves the loop for the fallback below.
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
    // Refills all 16 bytes, including those getrandom had already delivered.
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // Sets the UUID's version and variant bits and keeps the other bits random: 0xff becomes 0x4f
  // here, and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two hex digits per byte put the hyphens at positions 8, 13, 18 and 23 of the text.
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
  // The cast to seconds truncates towards zero, so a time before 1970 leaves a negative remainder.
  // For -1.5 s it gives -1 s and -500,000,000 ns, which becomes -2 s and +500,000,000 ns, the same
  // instant with a fraction that can be printed.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  std::string fraction;
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 ns gives .120,
  // 1,500,000 ns gives .001500 and 1,500 ns gives .000001500.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  // tm counts years from 1900 and months from 0, hence the additions. The offset can be fixed text
  // because gmtime_r fills the parts in UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace shotharbor::offline_queue
