#pragma once
// The library pipeline's offline side: items whose upload could not happen
// are kept in `offline_queue/` (the index `queue.json` plus one payload file
// per screenshot, video or file) until the sync worker uploads them; and the
// reachability probe that decides between uploading now and queueing.
//
// Every change reads and rewrites the whole index under one process-wide
// lock, and the index is replaced atomically, so concurrent writers lose
// nothing and a crash never leaves a truncated index. An index that cannot be
// parsed reads as empty and is moved aside (kept) by the next change.

#include "cloud/api.hpp"
#include "core/app_handle.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shotharbor::offline_queue {

// ---------------------------------------------------------------- entries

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

// ---------------------------------------------------------------- the store

// `$XDG_DATA_HOME/<app id>/offline_queue`; nothing when there is no home.
std::optional<std::filesystem::path> get_queue_dir();

// The entries in stored order; empty when the index is absent, unreadable or
// unparsable.
std::vector<QueuedItem> load_queue();
// Replaces the whole index.
std::expected<void, std::string> save_queue(const std::vector<QueuedItem>& items);
// Appends one entry.
std::expected<void, std::string> add_to_queue(const QueuedItem& item);

// Each writes the payload (flushed to disk) before its entry, and answers the
// new entry's id or an error text.
std::expected<std::string, std::string> queue_screenshot(const std::string& filename, std::string_view png,
                                                         bool is_private);
std::expected<std::string, std::string> queue_video(const std::string& filename, std::string_view bytes,
                                                    bool is_private);
std::expected<std::string, std::string> queue_file(const std::string& filename, const std::string& mime_type,
                                                   std::string_view bytes, bool is_private);
// Copied from `source` without holding it in memory whole (a long recording).
std::expected<std::string, std::string> queue_video(const std::string& filename, const api::FileContent& source,
                                                    bool is_private);
// The payload is copied from `source` without holding it in memory whole.
// Only a regular file is copied.
std::expected<std::string, std::string> queue_file(const std::string& filename, const std::string& mime_type,
                                                   const api::FileContent& source, bool is_private);
std::expected<std::string, std::string> queue_link(const std::string& url, const std::string& title, bool is_private);
std::expected<std::string, std::string> queue_text(const std::string& content, const std::string& title,
                                                   bool is_private);

// Takes out the first entry with `id` and deletes its payload (when that lies
// inside the queue folder). The index is rewritten even when nothing matched.
std::expected<void, std::string> remove_from_queue(const std::string& id);
// Adds 1 to the retry count of the first entry with `id`, if any.
std::expected<void, std::string> raise_retry_count(const std::string& id);

// ---------------------------------------------------------------- syncing

// After this many failed attempts the worker leaves an entry to the manual sync.
inline constexpr std::uint32_t MAX_WORKER_ATTEMPTS = 5;

// Uploads one entry with the service call of its case. A payload that cannot
// be read (or lies outside the queue folder) is Api "queue read failed: ...".
std::expected<void, api::ApiError> sync_item(AppHandle& app, const std::string& api_base, const std::string& api_key,
                                             const QueuedItem& item);

// The manual sync: uploads every entry whatever its retry count; answers how
// many were uploaded, or "Not connected to ShotHarbor".
std::expected<std::uint32_t, std::string> sync_now(AppHandle& app);

// One pass of the worker over entries with fewer than five failed attempts.
// Skipped while not connected, with an empty queue, or while `online` says
// the network is down. Request failures that never got through (no
// connection, a time-out) do not count as attempts.
void run_worker_pass(AppHandle& app, const std::function<bool()>& online);

// Starts the worker thread once (sets SYNC_ACTIVE); it makes a pass, sleeps
// 30 x 1 s and repeats while SYNC_ACTIVE stays set.
void start_sync_worker(AppHandle& app);
// The worker's loop on the calling thread, until SYNC_ACTIVE is cleared.
void run_sync_worker(AppHandle& app, const std::function<bool()>& online);

// ---------------------------------------------------------------- reachability

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};

// A TCP connection to the probe address (nothing sent, no TLS); false on any
// error or after the time-out. Blocks its caller for up to 2 s.
bool is_online();
bool is_online(std::string_view address, std::chrono::milliseconds timeout);

// The probe address: SHOTHARBOR_PROBE_ADDR (tests and development, read once)
// or the build setting.
std::string probe_address();

}  // namespace shotharbor::offline_queue
