#include "library/file_ingest.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/connect_callback.hpp"
#include "cloud/library_refresh.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/state.hpp"
#include "library/file_types.hpp"
#include "library/offline_queue.hpp"
#include "library/reachability.hpp"
#include "library/pending_drops.hpp"
#include "platform/notifications.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace shotharbor::file_ingest {

bool is_disk_full(std::string_view error) {
  return error.ends_with(fmt::format("(os error {})", ENOSPC)) || error.ends_with(fmt::format("(os error {})", EDQUOT));
}

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::file_ingest";

// The prefix api::upload_file gives a file that could not be read while sent.
constexpr std::string_view UPLOAD_READ_FAILURE = "file read failed: ";

enum class Outcome { Ok, Failed, Skipped, TooLarge, DiskFull };

struct Batch {
  std::string api_base;
  std::string api_key;
  bool is_private = false;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opened without blocking (a FIFO would otherwise wait for a writer) and
// refused unless it is a regular file.
std::expected<void, std::string> open_regular(const std::string& path, Fd& out_fd, struct stat& info) {
  if (out_fd.get() < 0) return std::unexpected(platform::os_error_text(errno));
  if (::fstat(out_fd.get(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path));
  return {};
}

void status(AppHandle& app, const std::string& message) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["message"] = message;
  app.emit("capture-status", payload);
}

// An upload the service could not take: queued when we are offline, else told.
Outcome after_unreachable(AppHandle& app, const std::string& path, const std::string& name, const std::string& mime,
                          const api::ApiError& error, const Batch& batch, const IngestOptions& options) {
  const bool online = options.is_online ? options.is_online() : offline_queue::is_online();
  if (online) {
    logging::warn(MODULE, "file upload failed", {{"file", name}, {"error", error.to_string()}});
    notify(app, "Upload failed", api::user_message(error));
    return Outcome::Failed;
  }
  // Read bounded again: the file may have grown since it was measured.
  auto bytes = read_regular_file(path, MAX_FILE_BYTES);
  if (!bytes) {
    logging::warn(MODULE, "file could not be read for the offline queue", {{"file", name}, {"error", bytes.error()}});
    return Outcome::Failed;
  }
  auto queued = offline_queue::queue_file(name, mime, std::string_view(*bytes), batch.is_private);
  if (!queued) {
    logging::warn(MODULE, "file could not be queued", {{"file", name}, {"error", queued.error()}});
    if (is_disk_full(queued.error())) {
      notify(app, DISK_FULL, fmt::format("{} could not be kept for later.", name));
      return Outcome::DiskFull;
    }
    return Outcome::Failed;
  }
  notify(app, "Saved offline", fmt::format("{} will upload when back online.", name));
  return Outcome::Ok;
}

Outcome ingest_one_file(AppHandle& app, const std::string& path, const Batch& batch, const IngestOptions& options) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Outcome::Skipped;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Outcome::Failed;
  if (!file_types::is_supported_path(path)) return Outcome::Skipped;
  const std::string name = display_name(path);
  if (::stat(path.c_str(), &info) != 0) return Outcome::Failed;
  // A FIFO, socket or device named like a document is never read: it could
  // block or never end.
  if (!S_ISREG(info.st_mode)) return Outcome::Skipped;
  if (static_cast<std::uint64_t>(info.st_size) > MAX_FILE_BYTES) {
    notify(app, TOO_LARGE_TITLE, too_large_message(name));
    return Outcome::TooLarge;
  }
  const std::string mime = file_types::mime_for_path(path);
  status(app, fmt::format("Uploading {}...", name));

  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (auto readable = open_regular(path, fd, info); !readable) {
      logging::warn(MODULE, "file could not be read", {{"file", name}, {"error", readable.error()}});
      return Outcome::Failed;
    }
  }

  auto uploaded = api::upload_file(batch.api_base, batch.api_key, name, mime, api::FileContent{path}, batch.is_private,
                                   options.timeouts);
  if (uploaded) return Outcome::Ok;
  const api::ApiError& error = uploaded.error();
  switch (error.kind) {
    case api::ApiErrorKind::Api:
      // Our side failed to read the file, not the service: nothing to retry.
      if (error.message.starts_with(UPLOAD_READ_FAILURE)) {
        logging::warn(MODULE, "file could not be read", {{"file", name}, {"error", error.to_string()}});
        return Outcome::Failed;
      }
      [[fallthrough]];
    case api::ApiErrorKind::Request:
    case api::ApiErrorKind::RateLimited:
      return after_unreachable(app, path, name, mime, error, batch, options);
    case api::ApiErrorKind::Unauthorized:
      auth_store::mark_needs_reconnect(app);
      notify(app, "Session expired", "Reconnect ShotHarbor to upload files.");
      if (options.start_sign_in) {
        options.start_sign_in(app);
      } else {
        open_connect_in_browser(app);
      }
      return Outcome::Failed;
    case api::ApiErrorKind::Forbidden:
    case api::ApiErrorKind::UpgradeRequired:
      logging::warn(MODULE, "file upload refused", {{"file", name}, {"error", error.to_string()}});
      notify(app, "Upload failed", api::user_message(error));
      return Outcome::Failed;
  }
  return Outcome::Failed;
}

void write_batch_line(IngestSource source, std::uint64_t paths, const IngestCounts& counts,
                      std::chrono::steady_clock::time_point started) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const std::string line = batch_line(source, paths, counts, elapsed);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view source_name(IngestSource source) {
  switch (source) {
    case IngestSource::WindowDrop:
      return "WindowDrop";
    case IngestSource::ColdStart:
      return "ColdStart";
  }
  return "WindowDrop";
}

std::string too_large_message(std::string_view name) {
  return fmt::format("{} exceeds the 50 MB limit. Try a smaller file.", name);
}

std::string summary_message(const IngestCounts& counts) {
  if (counts.disk_full > 0 && counts.disk_full == counts.failed && counts.ok == 0) return std::string(DISK_FULL);
  if (counts.failed > 0 && counts.ok == 0) return "Upload failed";
  if (counts.failed > 0) return fmt::format("{} uploaded, {} failed", counts.ok, counts.failed);
  if (counts.skipped > 0 && counts.ok > 0) return fmt::format("{} uploaded, {} failed", counts.ok, 0);
  if (counts.ok == 0 && counts.too_large > 0) {
    if (counts.skipped == 1) return "File too large: the limit is 50 MB.";
    if (counts.too_large == counts.skipped) return fmt::format("{} files too large: the limit is 50 MB.", counts.skipped);
    return fmt::format("{} files skipped: unsupported or over the 50 MB limit.", counts.skipped);
  }
  if (counts.skipped == 1 && counts.ok == 0) return "Unsupported file type skipped.";
  if (counts.skipped > 1 && counts.ok == 0) return fmt::format("{} unsupported files skipped.", counts.skipped);
  return fmt::format("{} file{} uploaded", counts.ok, counts.ok == 1 ? "" : "s");
}

std::string batch_line(IngestSource source, std::uint64_t paths, const IngestCounts& counts,
                       std::chrono::milliseconds duration) {
  return fmt::format("[file_ingest] source={} paths={} ok={} err={} skipped={} duration_ms={}\n", source_name(source),
                     paths, counts.ok, counts.failed, counts.skipped, duration.count());
}

std::string display_name(std::string_view path) {
  auto name = file_types::final_component(path);
  if (!name || !g_utf8_validate(name->data(), static_cast<gssize>(name->size()), nullptr)) {
    return std::string(FALLBACK_FILE_NAME);
  }
  return *name;
}

void notify(AppHandle&, std::string_view title, std::string_view body) { platform::notify(title, body); }

void open_connect_in_browser(AppHandle& app) {
  // The sign-in reports its own outcome; a batch only needs it started.
  (void)connect_callback::open_connect_with_callback(app, {.persist = auth_store::persist_api_key});
}

std::expected<IngestCounts, std::string> ingest_paths(AppHandle& app, const std::vector<std::string>& paths,
                                                      IngestSource source, const IngestOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  IngestCounts counts;
  if (paths.empty()) return counts;

  std::optional<Batch> batch;
  {
    auto state = app.shared().app.lock();
    if (state->connected && state->api_key) batch = Batch{state->api_base, *state->api_key, false};
  }
  if (!batch) {
    // Opened files have no other way back: keep them for the flush that
    // follows a sign-in. A drop can simply be repeated.
    if (source == IngestSource::ColdStart) pending_drops::enqueue(paths);
    notify(app, "ShotHarbor — sign in required", "Drop files after connecting your account.");
    if (options.start_sign_in) {
      options.start_sign_in(app);
    } else {
      open_connect_in_browser(app);
    }
    write_batch_line(source, paths.size(), counts, started);
    return std::unexpected(std::string(NOT_CONNECTED));
  }

  const auto settings = config::get_settings();
  batch->is_private = settings.capturePrivate;

  for (const auto& path : paths) {
    switch (ingest_one_file(app, path, *batch, options)) {
      case Outcome::Ok:
        ++counts.ok;
        break;
      case Outcome::Failed:
        ++counts.failed;
        break;
      case Outcome::Skipped:
        ++counts.skipped;
        break;
      case Outcome::TooLarge:
        ++counts.skipped;
        ++counts.too_large;
        break;
      case Outcome::DiskFull:
        ++counts.failed;
        ++counts.disk_full;
        break;
    }
  }

  const std::string summary = summary_message(counts);
  status(app, summary);
  if (settings.notifications || counts.ok == 0) notify(app, "Files captured", summary);
  if (counts.ok > 0) {
    app.emit("refresh-state", nullptr);
    library_refresh::after_save(app);
  }
  write_batch_line(source, counts.ok + counts.failed + counts.skipped, counts, started);
  return counts;
}

std::expected<std::string, std::string> read_regular_file(const std::string& path, std::uint64_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (auto opened = open_regular(path, fd, info); !opened) return std::unexpected(opened.error());
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), limit) + 1));
  std::size_t filled = 0;
  // The size measured may already be stale; stop one byte past the limit.
  while (filled <= limit) {
    if (filled == bytes.size()) bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, limit + 1));
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::os_error_text(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return std::unexpected(fmt::format("{} is larger than {} bytes", path, limit));
  bytes.resize(filled);
  return bytes;
}

}  // namespace shotharbor::file_ingest
