#pragma once
// The state the whole program shares: `AppState` behind its one mutex, and
// the settings model stored in config.json.

#include "core/hooks.hpp"
#include "util/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shotharbor {

// A value that is only ever touched with its mutex held.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& cell) : lock_(cell.mutex_), value_(&cell.value_) {}
    Guard(Locked& cell, std::try_to_lock_t) : lock_(cell.mutex_, std::try_to_lock), value_(&cell.value_) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }
  // Nothing when another holder has it now.
  std::optional<Guard> try_lock() {
    Guard guard(*this, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return guard;
  }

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

// The defaults of the two shortcuts that came later, which a stored value
// without them reads as.
inline std::string default_quick_ask() { return "CommandOrControl+Shift+A"; }
inline std::string default_record_screen() { return "CommandOrControl+Shift+V"; }

// The accelerators of the global shortcuts, as the user typed them.
struct ShortcutSettings {
  std::string captureScreen = "CommandOrControl+Shift+C";
  std::string captureRegion = "CommandOrControl+Shift+R";
  std::string captureWindow = "CommandOrControl+Shift+W";
  std::string quickAsk = default_quick_ask();
  std::string recordScreen = default_record_screen();
  bool operator==(const ShortcutSettings&) const = default;
};

// The user's settings, stored under `settings` in config.json. Never cached:
// every user reads a fresh copy (config::get_settings). Values are kept as
// given; an accelerator that does not parse or an empty folder list is dealt
// with where it takes effect.
struct Settings {
  bool launchAtLogin = true;
  bool showInDock = false;
  bool captureSound = true;
  bool notifications = true;
  bool clipboardMonitoring = false;
  bool watchFolders = false;
  // "~/" is expanded by the watcher, not here.
  std::vector<std::string> watchFolderPaths{"~/Screenshots"};
  bool annotateBeforeSave = false;
  bool ocrOnCapture = false;
  bool capturePrivate = false;
  ShortcutSettings shortcuts;
  bool onboardingComplete = false;
  std::optional<std::string> dismissedUpdateVersion;
  bool operator==(const Settings&) const = default;
};

// ---- JSON forms ----
//
// The stored forms go into config.json, where key order means nothing (the
// keys of nlohmann::json come out sorted). The IPC forms keep the keys in
// declaration order.

nlohmann::json to_stored_json(const Settings& settings);
nlohmann::json to_stored_json(const ShortcutSettings& shortcuts);
nlohmann::json to_stored_json(const CaptureFlags& flags);
nlohmann::ordered_json to_ipc_json(const Settings& settings);
nlohmann::ordered_json to_ipc_json(const ShortcutSettings& shortcuts);
nlohmann::ordered_json to_ipc_json(const CaptureFlags& flags);
nlohmann::ordered_json to_ipc_json(const CaptureItem& item);

// The readers take an object or an array of the field values in declaration
// order (trailing optional fields may be left off) and fail with one message
// ("missing field `showInDock`", "invalid type: null, expected a boolean",
// ...). `duplicates` are those of the text the value came from, with pointers
// relative to `value`; a repeated field fails, a repeated unknown key does not.
std::expected<Settings, std::string> read_settings(const nlohmann::json& value,
                                                   std::span<const DuplicateKey> duplicates = {});
std::expected<ShortcutSettings, std::string> read_shortcut_settings(const nlohmann::json& value,
                                                                    std::span<const DuplicateKey> duplicates = {});
std::expected<CaptureFlags, std::string> read_capture_flags(const nlohmann::json& value,
                                                            std::span<const DuplicateKey> duplicates = {});

// What the window reads of the recording: a copy its owner (the recording
// controller, which takes every change in order) publishes after each change.
// Read and written only in short holds, so nothing ever waits on it.
struct RecordingState {
  // The running recorder's file (and, for audio, its stop file).
  std::optional<std::string> output_path;
  std::optional<std::string> stop_sentinel;
  bool running = false;
  bool paused = false;
  // A start is between its check and its commit.
  bool starting = false;
  // Files a stop or a cancel is still ending, finishing or uploading: not
  // left-overs.
  std::set<std::string> processing;
};

// The recording's owner as quitting reaches it: the live recorders are asked
// to finish and given a few seconds, then killed; their files stay as
// left-overs. Blocks the caller.
class RecordingOwner {
 public:
  virtual void stop_for_exit() = 0;

 protected:
  ~RecordingOwner() = default;
};

// Everything shared across threads, created once at start-up. No code holds
// both locks at once: the recording state is only ever copied in or out in a
// short hold, and nothing else is locked meanwhile.
struct SharedState {
  Locked<RecordingState> recording;
  // Set by the owner once it exists, cleared before it goes.
  std::atomic<RecordingOwner*> recording_owner{nullptr};
  Locked<AppState> app{AppState::defaults()};
  // Set once at start-up, before any worker runs; read without a lock.
  SubsystemHooks hooks;
};

}  // namespace shotharbor
