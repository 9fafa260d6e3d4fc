#pragma once
// Uploading batches of local files: drops on the window, the file dialog's
// pick, and files the system opens with the program. Each file is checked
// (kind, size), uploaded streaming from disk, or kept in the offline queue
// when the service can't be reached; the user hears about each file that
// needs attention and about the batch as a whole.
//
//   auto counts = file_ingest::ingest_paths(app, {"/home/me/a.png"}, file_ingest::IngestSource::WindowDrop);

#include "cloud/api.hpp"
#include "core/app_handle.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::file_ingest {

enum class IngestSource {
  WindowDrop,  // window drops and the file dialog
  ColdStart,   // files the system opened with the program
};

std::string_view source_name(IngestSource source);

// Every path of a batch counts once: uploaded or queued, failed, or skipped
// (folders, unlisted types, files over the limit, anything but a regular file).
struct IngestCounts {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  // Of those skipped: over MAX_FILE_BYTES.
  std::uint64_t too_large = 0;
  // Of those failed: neither uploaded nor queued, the disk being full.
  std::uint64_t disk_full = 0;
  bool operator==(const IngestCounts&) const = default;
};

// 50 MiB; a file of exactly this size is accepted.
inline constexpr std::uint64_t MAX_FILE_BYTES = 52'428'800;
inline constexpr std::string_view FALLBACK_FILE_NAME = "dropped_file";
inline constexpr std::string_view NOT_CONNECTED = "Not connected to ShotHarbor";

// The notification of a file over MAX_FILE_BYTES, for drops and watched
// folders alike: "File too large", "<name> exceeds the 50 MB limit. Try a
// smaller file."
inline constexpr std::string_view TOO_LARGE_TITLE = "File too large";
std::string too_large_message(std::string_view name);

// Whether a queue error is ENOSPC or EDQUOT, as the queue words them.
bool is_disk_full(std::string_view queue_error);

// Said when a file could be neither uploaded nor kept because the disk is full.
inline constexpr std::string_view DISK_FULL = "Not saved: the disk is full";

// The batch's one-line summary for the page and the "Files captured" notification.
std::string summary_message(const IngestCounts& counts);

// The diagnostic line written to standard error after each batch, with its
// final line break.
std::string batch_line(IngestSource source, std::uint64_t paths, const IngestCounts& counts,
                       std::chrono::milliseconds duration);

// The path's final component, or "dropped_file" when it has none or it is
// not valid UTF-8.
std::string display_name(std::string_view path);

// A system notification with just a title and body; never fails and never
// consults the settings.
void notify(AppHandle& app, std::string_view title, std::string_view body);

// Starts the browser sign-in and waits for the start to return; its outcome
// is the sign-in's own business.
void open_connect_in_browser(AppHandle& app);

// What a batch reaches outside the process; tests replace them.
struct IngestOptions {
  std::function<bool()> is_online;                // default: the reachability probe
  std::function<void(AppHandle&)> start_sign_in;  // default: open_connect_in_browser
  api::Timeouts timeouts = {};
};

// Uploads the files one after another. Blocks: run it as a task. Fails only
// with NOT_CONNECTED; opened files that arrive while signed out go back on
// the pending list for the flush after sign-in.
std::expected<IngestCounts, std::string> ingest_paths(AppHandle& app, const std::vector<std::string>& paths,
                                                      IngestSource source, const IngestOptions& options = {});

// At most `limit` bytes of a regular file (refusing anything else without
// blocking on it); more than `limit` bytes fails, having read `limit` + 1.
std::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t limit);

}  // namespace shotharbor::file_ingest
