#pragma once
// The one owner of the recording: a recorder starting, running or being
// ended. Every change (a start's check and commit, stop, cancel, pause,
// resume, and the recorder ending by itself) is taken in order on one strand.
// Its handlers never block: the recorder's end is waited for on its pidfd and
// its deadlines on timers, so no thread is held while a recorder finishes.
// The strand still needs a free thread of the executor it runs on to take a
// request at all. After each change it publishes what the window reads
// (SharedState::recording). Answers come through callbacks, on the strand:
// they must not block either.

#include "core/app_handle.hpp"
#include "core/state.hpp"
#include "platform/child_process.hpp"
#include "recording/recording_error.hpp"
#include "recording/recording_finalize.hpp"

#include <asio/execution_context.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shotharbor::recording {

inline constexpr std::string_view ALREADY_RECORDING =
    "A recording is already in progress. Stop or cancel it before starting a new one.";
inline constexpr std::string_view CANCELLED_WHILE_STARTING = "Recording was cancelled while it started.";

// How long a cancelled recorder gets to end before it is killed.
inline constexpr std::chrono::milliseconds CANCEL_WAIT{2000};
// How long quitting lets the recorders finish their files before it kills
// them: a recorder that ignores its stop must not hold the quit.
inline constexpr std::chrono::milliseconds EXIT_FINISH_LIMIT{10000};

// What a stop took over: the recorder's file and what it said, once the
// recorder was reaped. No file: there was no recording to stop.
struct StoppedRecorder {
  std::optional<std::string> output;
  std::string errors;
};

using Done = std::function<void(std::expected<void, RecordingError>)>;

class RecordingController final : public asio::execution_context::service, public RecordingOwner {
 public:
  static asio::execution_context::id id;
  explicit RecordingController(asio::execution_context& context);
  ~RecordingController() override;

  // The application's one controller.
  static RecordingController& of(AppHandle& app);

  // Refuses while a recorder runs or another start is under way; otherwise
  // marks this start, which ends in `commit` or `abandon_start`.
  void check_start(Done done);
  void abandon_start(std::function<void()> done);
  // Stores the started recorder. When a cancel came in since the check, the
  // recorder is ended instead, its files deleted, and the start fails.
  void commit(platform::ChildProcess recorder, std::string output, std::optional<std::string> stop_sentinel, Done done);
  // Pause and resume only mark the recording; the recorder records on. No
  // recorder by the time it is taken: nothing to mark.
  void set_paused(bool paused);
  // Ends the recorder (up to CANCEL_WAIT, then KILL) and deletes its files.
  // While a stop has the recording (ending, finishing or uploading it) there
  // is nothing to cancel: the answer says it is being saved, and the stop
  // goes on.
  void cancel(Done done);
  // Asks the recorder to finish and waits, by `waits`, until it has: its file
  // stays, marked as the stop's until `release` is called with it. A stop
  // during a start waits for it: the recorder it starts is stopped at once,
  // so no recorder runs on after a stop was answered.
  void stop(const FinishWaits& waits, std::function<void(StoppedRecorder)> done);
  void release(const std::string& output, std::function<void()> done);

  // Asks every live recorder to finish, waits up to EXIT_FINISH_LIMIT, then
  // kills what still runs; their files stay as left-overs. Blocks the caller.
  void stop_for_exit() override;

 private:
  struct Recorder;
  struct Impl;
  void shutdown() override;
  void attach(AppHandle& app);

  std::unique_ptr<Impl> impl_;
};

}  // namespace shotharbor::recording
