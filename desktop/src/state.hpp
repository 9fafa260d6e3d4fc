#pragma once
// The state the whole program shares: `AppState` behind its one mutex, and
// the settings model stored in config.json.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shotharbor {

// A value that is only ever touched with its mutex held.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& cell) : lock_(cell.mutex_), value_(cell.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }

  // A copy taken under the lock, for readers that must not hold it.
  T snapshot() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_;
};

// The capture kinds the service allows; the web UI greys out the others.
struct CaptureFlags {
  bool snapPage = true;
  bool saveLink = true;
  bool addFile = true;
  bool dropAudio = true;
  bool operator==(const CaptureFlags&) const = default;
};

// A recent library item of the menu-bar panel.
struct CaptureItem {
  std::string id;
  std::string title;
  std::string type;
  std::string createdAt;
  std::optional<std::string> thumbnailUrl;
  bool operator==(const CaptureItem&) const = default;
};

enum class SyncStatus { Idle, Syncing, Error };

struct AppState {
  std::string api_base;
  std::string web_base;
  std::optional<std::string> api_key;
  bool connected = false;
  std::string tier = "none";
  CaptureFlags capture_flags;
  bool capabilities_known = false;
  bool needs_reconnect = false;
  bool force_upgrade = false;
  std::uint32_t item_count = 0;
  std::vector<CaptureItem> recent_captures;
  SyncStatus sync_status = SyncStatus::Idle;

  // The defaults: the service's built-in origins and nothing known yet.
  static AppState defaults();
};

// Everything shared across threads, created once at start-up. Lock order:
// the recording state before the app state.
struct SharedState {
  Locked<AppState> app{AppState::defaults()};
};

}  // namespace shotharbor
