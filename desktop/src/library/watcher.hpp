#pragma once
// The folder watcher: a plain thread that lists the watched folders every 2 s
// and uploads each new file of a supported type once it has stopped changing.
//
//   watcher::restart(app, config::watched_folders(settings));   // on a settings change
//   watcher::stop();                                            // watching switched off
//
// Files already in the folders when a watcher starts are never uploaded. A new
// file is uploaded once its size and modification time have stayed the same
// across two polls, so a file still being written is not sent truncated.
// Each upload is its own task on the task runtime and reports through the
// event `watch-folder-upload`.

#include "core/app_handle.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct stat;

namespace shotharbor::watcher {

inline constexpr std::chrono::milliseconds POLL_INTERVAL{2000};
inline constexpr std::string_view UPLOAD_EVENT = "watch-folder-upload";

// "~/x" is the home folder joined with "x"; any other text (and "~/x" without
// a home folder) is taken as the path unchanged.
std::filesystem::path expand_path(std::string_view text);

// What a watcher knows of the folders: every entry it has seen, and the new
// files it is waiting on to settle. One per watcher thread; not shared.
class FolderPoller {
 public:
  // Takes the baseline: everything in the folders now counts as seen.
  explicit FolderPoller(std::vector<std::string> folders);

  // One pass over the folders: the new files that held still since the last
  // pass and are ready to upload, each reported once.
  std::vector<std::filesystem::path> poll();

  std::size_t seen_count() const;

 private:
  struct Stamp {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    // The pass that took it: a folder named twice lists a file twice in one
    // pass, which must not count as holding still.
    std::uint64_t pass = 0;
    bool same_file_state(const Stamp& other) const { return size == other.size && mtime_ns == other.mtime_ns; }
  };
  // By name within one folder. Absent stamp: done with (baseline, uploaded,
  // unsupported, a folder); an entry once done with stays so.
  using Entries = std::unordered_map<std::string, std::optional<Stamp>>;

  // A folder's names in the order the last pass listed them, each with
  // whether it was done with. A folder that did not change lists its names in
  // the same order again, so a steady pass compares each name with the one
  // at the same place, reading memory in order, and looks a name up only
  // where the listing differs.
  struct Listing {
    std::string names;               // one after another, without separators
    std::vector<std::uint32_t> ends;  // where each name ends in `names`
    std::vector<bool> done;
    std::string_view name(std::size_t i) const {
      const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(names).substr(begin, ends[i] - begin);
    }
    void add(std::string_view name, bool is_done) {
      names.append(name);
      ends.push_back(static_cast<std::uint32_t>(names.size()));
      done.push_back(is_done);
    }
  };
  struct Folder {
    Entries entries;
    Listing listing;
  };

  static Stamp stamp_of(const struct stat& info, std::uint64_t pass);
  void scan(bool baseline, std::vector<std::filesystem::path>& ready);
  void scan_folder(const std::string& prefix, Folder& folder, bool baseline,
                   std::vector<std::filesystem::path>& ready);

  std::vector<std::string> folders_;
  // By folder, spelled as the prefix of its entries' paths: a folder named
  // twice (or spelled two ways) shares one set.
  std::unordered_map<std::string, Folder> folders_seen_;
  std::uint64_t pass_ = 0;
};

// Ends the running watcher, if any, and waits until it has ended; then starts
// a new one on `folders` and sets WATCHER_ACTIVE. `interval` is for tests.
void restart(AppHandle& app, std::vector<std::string> folders, std::chrono::milliseconds interval = POLL_INTERVAL);

// Ends the running watcher, if any, waits until it has ended, and clears
// WATCHER_ACTIVE. Upload tasks already started run to their end.
void stop();

// How many watcher threads are running now (tests).
std::size_t running_count();

// The upload of one new file (runs as a task): connection check, a read check,
// then the streamed upload with its events and notification.
void handle_new_file(AppHandle& app, const std::filesystem::path& path);

}  // namespace shotharbor::watcher
