#pragma once
// The offline queue's store: items whose upload could not happen are kept in
// `offline_queue/` (the index `queue.json` plus one payload file per
// screenshot, video or file) until they are uploaded (sync_worker.hpp).
//
// Every change reads and rewrites the whole index under one process-wide
// lock, and the index is replaced atomically, so concurrent writers lose
// nothing and a crash never leaves a truncated index. An index that does not
// parse, or anything but a file in its place (a folder, a link), reads as
// empty and is moved aside (kept) by the next change; a file that cannot be
// read fails the change and stays as it is.

#include "cloud/api.hpp"
#include "library/queue_index.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::offline_queue {

// `$XDG_DATA_HOME/<app id>/offline_queue`; nothing when there is no home.
std::optional<std::filesystem::path> get_queue_dir();

// The entries in stored order; empty when the index is absent, unreadable or
// unparsable.
std::vector<QueuedItem> load_queue();
// How many entries the index held when this process last read or wrote it
// (0 before the first read; the sync worker reads it as it starts). Never
// reads the index, so the window's thread may ask.
std::size_t queued_count();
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

// What a crash can leave behind in the queue folder, removed at start: the
// temporary files of interrupted writes, and payloads no entry names (the
// save was cut off before its entry was added). Only files older than this
// count, since a younger one may belong to a save in flight. While the index
// cannot be read no payload counts as unnamed, and payloads named in an
// index kept aside stay with it.
inline constexpr std::chrono::minutes LEFT_OVER_MIN_AGE{5};
void remove_left_overs();

// Opens a payload for reading: inside the queue folder, no symbolic link, a
// regular file. Answers the descriptor or the error text.
std::expected<int, std::string> open_payload(const std::string& data_path);

}  // namespace shotharbor::offline_queue
