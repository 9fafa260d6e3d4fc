#pragma once
// The offline queue's entries and the text of its index `queue.json`, and the
// names and stamps new entries get.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shotharbor::offline_queue {

struct QueuedScreenshot {
  std::string filename;
  std::string data_path;
  bool operator==(const QueuedScreenshot&) const = default;
};
struct QueuedVideo {
  std::string filename;
  std::string data_path;
  bool operator==(const QueuedVideo&) const = default;
};
struct QueuedFile {
  std::string filename;
  std::string mime_type;
  std::string data_path;
  bool operator==(const QueuedFile&) const = default;
};
struct QueuedLink {
  std::string url;
  std::string title;
  bool operator==(const QueuedLink&) const = default;
};
struct QueuedText {
  std::string content;
  std::string title;
  bool operator==(const QueuedText&) const = default;
};

// Written in the index as an object whose `type` is "Screenshot", "Video",
// "File", "Link" or "Text", followed by the case's fields.
using QueuedItemType = std::variant<QueuedScreenshot, QueuedVideo, QueuedFile, QueuedLink, QueuedText>;

struct QueuedItem {
  std::string id;  // UUID v4, also the stem of the payload file's name
  QueuedItemType item_type;
  std::string created_at;  // RFC 3339, "+00:00"
  std::uint32_t retry_count = 0;
  bool is_private = false;
  bool operator==(const QueuedItem&) const = default;
};

// The payload's path, for the cases that have one.
std::optional<std::string> data_path_of(const QueuedItem& item);

// ---------------------------------------------------------------- index format

// The index text: "[]" when empty, else pretty-printed with two spaces, no
// final line break.
std::string format_index(const std::vector<QueuedItem>& items);
// Strict: a wrong type, a missing required key, a duplicate key or trailing
// text makes the whole index unreadable. Unknown keys are ignored; a missing
// `is_private` reads as false.
std::expected<std::vector<QueuedItem>, std::string> parse_index(std::string_view text);

// The payload file's name: "<id>.png" for screenshots, "<id>.<ext>" for videos
// and files, ext being the text after the last dot of `filename` ("mov" or
// "bin" when there is no dot).
enum class PayloadKind { Screenshot, Video, File };
std::string payload_name(std::string_view id, PayloadKind kind, std::string_view filename);

// A new random UUID v4, lower case, 36 characters.
std::string new_id();
// Now in UTC as RFC 3339 with the shortest exact fraction and "+00:00".
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace shotharbor::offline_queue
