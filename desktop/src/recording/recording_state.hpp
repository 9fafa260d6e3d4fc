#pragma once
// The operations on the shared RecordingState: the start's check and commit
// (one start at a time), pause, resume and cancel, and ending a recorder.

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "recording/recording_error.hpp"
#include "recording/recording_finalize.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace shotharbor::recording {

inline constexpr std::string_view ALREADY_RECORDING =
    "A recording is already in progress. Stop or cancel it before starting a new one.";
inline constexpr std::string_view CANCELLED_WHILE_STARTING = "Recording was cancelled while it started.";

// How long a cancelled recorder gets to end before it is killed.
inline constexpr std::chrono::milliseconds CANCEL_WAIT{2000};

// The recording state, locked. Releasing it publishes what the commands of
// the main thread read (`RecordingFiles`), so they never wait for this lock.
class RecordingLock {
 public:
  explicit RecordingLock(SharedState& shared);
  // Nothing when another holder has it now.
  static std::optional<RecordingLock> try_lock(SharedState& shared);
  RecordingLock(RecordingLock&& other) noexcept;
  RecordingLock& operator=(RecordingLock&&) = delete;
  ~RecordingLock();

  RecordingState& operator*() { return **guard_; }
  RecordingState* operator->() { return &**guard_; }
  // Publishes now, while the lock is still held (a stop's long hold).
  void publish();

 private:
  RecordingLock(SharedState& shared, Locked<RecordingState>::Guard guard);
  SharedState* shared_;
  std::optional<Locked<RecordingState>::Guard> guard_;
};

// For the commands of the main thread: the lock once it is free, or nothing
// at once while a stop holds it (they then answer as after that stop).
std::optional<RecordingLock> lock_unless_stopping(SharedState& shared);

// Takes the recorder out to end it; its watch goes first, so the end we ask
// for is not taken for one of its own.
std::optional<platform::ChildProcess> take_recorder(RecordingState& state);

// Refuses when a recorder runs or another start is under way; otherwise marks
// this start. Every successful check is followed by a commit or by
// abandon_start.
std::expected<void, RecordingError> ensure_no_active_recording(AppHandle& app);
// Ends the mark of a start that failed.
void abandon_start(AppHandle& app);
// Stores the started recorder and ends the start's mark. When a cancel came
// in meanwhile, the recorder is ended instead, its files deleted, and the
// start fails.
std::expected<void, RecordingError> commit_recording_state(AppHandle& app, platform::ChildProcess recorder,
                                                           const std::string& output_path,
                                                           const std::optional<std::string>& stop_sentinel);

// The stop request: SIGINT for ffmpeg, the stop file for the audio recorder.
void request_recorder_stop(platform::ChildProcess& recorder, const std::optional<std::string>& stop_sentinel);
// Stop request, up to `wait`, then KILL; always reaped.
void end_recorder(platform::ChildProcess& recorder, const std::optional<std::string>& stop_sentinel,
                  std::chrono::milliseconds wait);

std::expected<void, RecordingError> pause_recording(AppHandle& app);
std::expected<void, RecordingError> resume_recording(AppHandle& app);
void cancel_recording(AppHandle& app);

// Brings `main` forward for the recording controls (never hidden for recordings).
void present_recording_controls(AppHandle& app);

// Quitting (also on TERM): a running recorder is asked to finish and waited
// for as the stop waits (while its file still changes), so its file is whole
// and offered as a left-over at the next start.
void stop_recorder_for_exit(SharedState& shared, const FinishWaits& waits = {});

}  // namespace shotharbor::recording
