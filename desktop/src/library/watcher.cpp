#include "library/watcher.hpp"

#include "util/os_error.hpp"

#include "cloud/api.hpp"
#include "cloud/library_refresh.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/run_flags.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "library/file_ingest.hpp"
#include "library/file_types.hpp"
#include "platform/notifications.hpp"
#include "platform/paths.hpp"
#include "util/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace shotharbor::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE = "shotharbor_desktop_lib::watcher";
constexpr std::string_view FALLBACK_NAME = "capture";

// ---------------------------------------------------------------- lifecycle

// A worker runs while WATCHER_ACTIVE is set and its generation is the current
// one; a restart moves the generation on and waits for the old worker's end.
std::mutex WAKE_MUTEX;
std::condition_variable WAKE;
std::uint64_t GENERATION = 0;  // guarded by WAKE_MUTEX

struct Worker {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

// Serialises restarts and stops; guards CURRENT.
std::mutex CONTROL_MUTEX;
std::shared_ptr<Worker> CURRENT;
std::atomic<std::size_t> RUNNING{0};

bool is_current(std::uint64_t generation) {
  std::lock_guard lock(WAKE_MUTEX);
  return GENERATION == generation;
}

// Moves the generation on and waits until the running worker has ended.
// CONTROL_MUTEX held.
void end_current() {
  {
    std::lock_guard lock(WAKE_MUTEX);
    ++GENERATION;
  }
  WAKE.notify_all();
  if (!CURRENT) return;
  std::unique_lock lock(CURRENT->mutex);
  CURRENT->ended_cv.wait(lock, [&] { return CURRENT->ended; });
  lock.unlock();
  CURRENT.reset();
}

void run_worker(AppHandle& app, FolderPoller poller, std::chrono::milliseconds interval, std::uint64_t generation,
                std::shared_ptr<Worker> worker) {
  {
    // The seen set dies with this worker: a successor takes its own baseline.
    FolderPoller seen = std::move(poller);
    while (WATCHER_ACTIVE.load() && is_current(generation)) {
      for (auto& path : seen.poll()) {
        app.tasks().spawn("watch_folder_upload", [&app, path = std::move(path)] { handle_new_file(app, path); });
      }
      std::unique_lock lock(WAKE_MUTEX);
      WAKE.wait_for(lock, interval, [&] { return GENERATION != generation; });
    }
  }
  --RUNNING;
  std::lock_guard lock(worker->mutex);
  worker->ended = true;
  worker->ended_cv.notify_all();
}

// ---------------------------------------------------------------- helpers

using util::os_error_text;

std::string display_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::string(FALLBACK_NAME);
  return name;
}

// The folder as the prefix of its entries' keys: equal folders spelled with
// repeated, trailing or "." components give the same prefix.
std::string folder_key(const fs::path& folder) {
  std::string key = folder.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (key != "/") key += '/';
  return key;
}

}  // namespace

// ---------------------------------------------------------------- public

fs::path expand_path(std::string_view text) {
  if (text.starts_with("~/")) {
    if (auto home = platform::paths::home_dir()) return *home / fs::path(text.substr(2));
  }
  return fs::path(text);
}

FolderPoller::Stamp FolderPoller::stamp_of(const struct stat& info, std::uint64_t pass) {
  return Stamp{static_cast<std::uintmax_t>(info.st_size), info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
               pass};
}

FolderPoller::FolderPoller(std::vector<std::string> folders) : folders_(std::move(folders)) {
  std::vector<fs::path> unused;
  scan(true, unused);
}

std::vector<fs::path> FolderPoller::poll() {
  std::vector<fs::path> ready;
  scan(false, ready);
  return ready;
}

std::size_t FolderPoller::seen_count() const {
  std::size_t count = 0;
  for (const auto& [prefix, folder] : folders_seen_) count += folder.entries.size();
  return count;
}

void FolderPoller::scan(bool baseline, std::vector<fs::path>& ready) {
  ++pass_;
  for (const auto& text : folders_) {
    const fs::path folder = expand_path(text);
    if (folder.empty()) continue;
    const std::string prefix = folder_key(folder);
    scan_folder(prefix, folders_seen_[prefix], baseline, ready);
  }
}

// A steady pass costs one directory read and a comparison per name with the
// last pass's listing: no path is built and no status asked, and only new
// names and files still settling are looked at.
void FolderPoller::scan_folder(const std::string& prefix, Folder& folder, bool baseline,
                               std::vector<fs::path>& ready) {
  DIR* dir = ::opendir(prefix.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  Entries& entries = folder.entries;
  const Listing& last = folder.listing;
  Listing next;
  next.names.reserve(last.names.size());
  next.ends.reserve(last.ends.size());
  next.done.reserve(last.done.size());
  std::size_t at = 0;  // where this pass stands in the last listing
  std::string name;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view listed(entry->d_name);
    if (listed == "." || listed == "..") continue;
    if (baseline) {
      entries.try_emplace(std::string(listed), std::nullopt);
      next.add(listed, true);
      continue;
    }
    // Where the listing differs by one removed name, the next one matches.
    if (at + 1 < last.ends.size() && last.name(at) != listed && last.name(at + 1) == listed) ++at;
    if (at < last.ends.size() && last.name(at) == listed) {
      const bool was_done = last.done[at++];
      if (was_done) {
        next.add(listed, true);
        continue;
      }
    }

    name.assign(listed);
    auto found = entries.find(name);
    if (found != entries.end() && (!found->second || found->second->pass == pass_)) {
      next.add(listed, !found->second);
      continue;
    }

    // New, or waiting to settle: look at it (links followed).
    struct stat info {};
    const bool readable = ::fstatat(dir_fd, name.c_str(), &info, 0) == 0;
    const bool regular = readable && S_ISREG(info.st_mode);
    if (found == entries.end()) {
      if (regular && file_types::is_supported_path(fs::path(name))) {
        found = entries.emplace(name, stamp_of(info, pass_)).first;
      } else {
        // Folders, other kinds and unsupported types are never looked at again.
        found = entries.emplace(name, std::nullopt).first;
      }
    } else if (!readable) {
      // gone for now; it may come back
    } else if (!regular) {
      found->second.reset();
    } else {
      const Stamp now = stamp_of(info, pass_);
      if (now.same_file_state(*found->second)) {
        found->second.reset();
        ready.push_back(fs::path(prefix + name));
      } else {
        found->second = now;
      }
    }
    next.add(listed, !found->second);
  }
  ::closedir(dir);
  folder.listing = std::move(next);
}

void restart(AppHandle& app, std::vector<std::string> folders, std::chrono::milliseconds interval) {
  std::lock_guard control(CONTROL_MUTEX);
  end_current();
  std::uint64_t generation;
  {
    std::lock_guard lock(WAKE_MUTEX);
    generation = GENERATION;
  }
  WATCHER_ACTIVE = true;
  CURRENT = std::make_shared<Worker>();
  ++RUNNING;
  // The baseline is taken before returning, so whatever is in the folders
  // when the watcher is (re)started is never uploaded.
  FolderPoller poller(std::move(folders));
  std::thread(run_worker, std::ref(app), std::move(poller), interval, generation, CURRENT).detach();
}

void stop() {
  std::lock_guard control(CONTROL_MUTEX);
  WATCHER_ACTIVE = false;
  end_current();
}

std::size_t running_count() { return RUNNING.load(); }

void handle_new_file(AppHandle& app, const fs::path& path) {
  std::string api_base;
  std::string api_key;
  {
    auto state = app.shared().app.lock();
    if (!state->connected || !state->api_key) return;
    api_base = state->api_base;
    api_key = *state->api_key;
  }

  // The upload streams the file; look first so an unreadable file is
  // reported as such and never as a failed upload. Non-blocking, so a FIFO
  // swapped in under the name cannot hang the task.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "Failed to read file: %s\n", os_error_text(errno).c_str());
    return;
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) {
    std::fprintf(stderr, "Failed to read file: not a regular file\n");
    return;
  }

  const std::string name = display_name(path);
  // The same limit as a drop: a watched folder is no way around it.
  if (static_cast<std::uint64_t>(info.st_size) > file_ingest::MAX_FILE_BYTES) {
    const std::string refused = file_ingest::too_large_message(name);
    logging::warn(MODULE, "watched file too large", {{"file", name}});
    app.emit(UPLOAD_EVENT, nlohmann::ordered_json{{"filename", name}, {"status", "error"}, {"error", refused}});
    platform::notify(file_ingest::TOO_LARGE_TITLE, refused);
    return;
  }
  const std::string mime = file_types::mime_for_path(path);
  const bool is_private = config::get_settings().capturePrivate;

  app.emit(UPLOAD_EVENT, nlohmann::ordered_json{{"filename", name}, {"status", "uploading"}});
  auto uploaded = api::upload_file(api_base, api_key, name, mime, api::FileContent{path}, is_private);
  if (!uploaded) {
    logging::warn(MODULE, "watch folder upload failed", {{"error", uploaded.error().to_string()}});
    app.emit(UPLOAD_EVENT,
             nlohmann::ordered_json{{"filename", name}, {"status", "error"}, {"error", uploaded.error().to_string()}});
    return;
  }
  app.emit(UPLOAD_EVENT, nlohmann::ordered_json{{"filename", name}, {"status", "complete"}});
  library_refresh::after_save(app);
  platform::notify("File captured", fmt::format("{} saved to ShotHarbor", name));
}

}  // namespace shotharbor::watcher
