#include "recording/recording_controller.hpp"

#include "core/logging.hpp"
#include "core/task_runtime.hpp"
#include "recording/progress_watch.hpp"
#include "recording/recorder_run_file.hpp"
#include "recording/recorder_end.hpp"
#include "recording/file_ops.hpp"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace shotharbor::recording {

namespace {

constexpr std::string_view MODULE = "recording";
using Clock = std::chrono::steady_clock;

// Without a pidfd (an old kernel) a recorder's end is looked for this often.
constexpr auto LOOK_WITHOUT_PIDFD = std::chrono::milliseconds(100);
// Quitting waits this long for the runtime to hand the recorder over; a
// runtime that cannot (every thread stuck) lets the recorder end with us.
constexpr auto EXIT_HANDOVER_LIMIT = std::chrono::seconds(5);

void write_stop_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, "stop", 4);
  ::close(fd);
}

// The files of one recording share this: its copies add to the name.
std::string stem_of(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / p.stem()).string();
}

// How an asked-for end is waited for: until `watched` stops changing for
// `stall_limit` (looked at every `look`), or `hard_limit` in all; then KILL.
struct EndWaits {
  std::filesystem::path watched;
  std::chrono::milliseconds stall_limit{0};
  std::chrono::milliseconds hard_limit{0};
  std::chrono::milliseconds look{0};
};

struct PendingStop {
  FinishWaits waits;
  std::function<void(StoppedRecorder)> done;
};

}  // namespace

asio::execution_context::id RecordingController::id;

struct RecordingController::Recorder {
  Recorder(platform::ChildProcess child, std::string output, std::optional<std::string> stop_sentinel)
      : child(std::move(child)), output(std::move(output)), stop_sentinel(std::move(stop_sentinel)) {}

  platform::ChildProcess child;
  std::string output;
  std::optional<std::string> stop_sentinel;
  Clock::time_point started_at = Clock::now();
  // Readable once it ended; armed once, for whatever its end means by then.
  std::unique_ptr<asio::posix::stream_descriptor> exit;
  std::unique_ptr<asio::steady_timer> look;
  bool watched = false;
  std::function<void()> on_end;
  // The deadline of an end we asked for.
  std::unique_ptr<asio::steady_timer> deadline;
  bool asked_to_end = false;
};

struct RecordingController::Impl {
  std::once_flag attached;
  AppHandle* app = nullptr;
  SharedState* shared = nullptr;
  std::optional<asio::strand<asio::any_io_executor>> strand;

  // Everything below is touched on the strand only.
  std::shared_ptr<Recorder> recorder;
  std::set<std::shared_ptr<Recorder>> ending;
  bool paused = false;
  bool starting = false;
  bool cancel_requested = false;
  // Stops that came while a start was under way: they take its recorder.
  std::vector<PendingStop> stops_while_starting;
  std::set<std::string> processing;
  // The recordings a stop has, until it releases them: a cancel cannot
  // take them back.
  std::set<std::string> saving;

  template <class F>
  void post(F&& work) {
    asio::post(*strand, std::forward<F>(work));
  }

  void publish() {
    RecordingState published;
    if (recorder) {
      published.output_path = recorder->output;
      published.stop_sentinel = recorder->stop_sentinel;
      published.running = true;
    }
    published.paused = paused;
    published.starting = starting;
    published.processing = processing;
    *shared->recording.lock() = std::move(published);
  }

  // `on_end` runs on the strand once the recorder ended (not yet reaped);
  // a later call replaces what its end means.
  void watch(const std::shared_ptr<Recorder>& rec, std::function<void()> on_end) {
    rec->on_end = std::move(on_end);
    if (std::exchange(rec->watched, true)) return;
    if (const int fd = rec->child.exit_descriptor(); fd >= 0) {
      rec->exit = std::make_unique<asio::posix::stream_descriptor>(*strand, fd);
      rec->exit->async_wait(asio::posix::stream_descriptor::wait_read, [this, rec](std::error_code error) {
        if (error) {
          look_for_end(rec);
          return;
        }
        if (rec->on_end) std::exchange(rec->on_end, nullptr)();
      });
      return;
    }
    look_for_end(rec);
  }

  void look_for_end(const std::shared_ptr<Recorder>& rec) {
    if (!rec->look) rec->look = std::make_unique<asio::steady_timer>(*strand);
    rec->look->expires_after(LOOK_WITHOUT_PIDFD);
    rec->look->async_wait([this, rec](std::error_code error) {
      if (error || !rec->on_end) return;
      const auto state = rec->child.try_wait();
      if (state && !state->has_value()) {
        look_for_end(rec);
        return;
      }
      std::exchange(rec->on_end, nullptr)();
    });
  }

  static void ask_to_end(Recorder& rec) {
    rec.asked_to_end = true;
    if (rec.stop_sentinel) {
      write_stop_file(*rec.stop_sentinel);
    } else {
      rec.child.signal(SIGINT);
    }
  }

  // Asks the recorder to end and, once it is reaped, hands its error output
  // to `then`. Killed when it outlasts `waits`.
  void end(const std::shared_ptr<Recorder>& rec, const EndWaits& waits, std::function<void(std::string)> then) {
    ending.insert(rec);
    ask_to_end(*rec);
    rec->deadline = std::make_unique<asio::steady_timer>(*strand);
    watch(rec, [this, rec, then = std::move(then)] {
      rec->deadline->cancel();
      rec->child.wait();  // ended: reaps at once
      forget_recorder(rec->child.pid());
      ending.erase(rec);
      then(rec->child.error_output());
    });
    auto progress = std::make_shared<decltype(watch_file(waits.watched))>(watch_file(waits.watched));
    check_end(rec, waits, std::move(progress), Clock::now());
  }

  template <class Progress>
  void check_end(const std::shared_ptr<Recorder>& rec, const EndWaits& waits, std::shared_ptr<Progress> progress,
                 Clock::time_point began) {
    const bool stall_watched = !waits.watched.empty();
    rec->deadline->expires_after(stall_watched ? waits.look : waits.hard_limit);
    rec->deadline->async_wait([this, rec, waits, progress, began](std::error_code error) {
      if (error || !rec->on_end) return;
      const auto now = Clock::now();
      const bool stalled = !waits.watched.empty() && progress->still_for(now) >= waits.stall_limit;
      if (stalled || now - began >= waits.hard_limit) {
        rec->child.signal(SIGKILL);  // its end comes through the watch
        return;
      }
      check_end(rec, waits, progress, began);
    });
  }

  void end_for_cancel(const std::shared_ptr<Recorder>& rec, std::function<void()> then) {
    processing.insert(stem_of(rec->output));
    publish();
    end(rec, EndWaits{.hard_limit = CANCEL_WAIT}, [this, rec, then = std::move(then)](const std::string&) {
      remove_quietly(rec->output);
      if (rec->stop_sentinel) remove_quietly(*rec->stop_sentinel);
      processing.erase(stem_of(rec->output));
      publish();
      then();
    });
  }

  // Takes the recorder for a stop; no recorder: nothing to stop.
  void take_for_stop(const FinishWaits& waits, std::function<void(StoppedRecorder)> done) {
    paused = false;
    auto rec = std::exchange(recorder, nullptr);
    if (!rec) {
      publish();
      done({});
      return;
    }
    processing.insert(stem_of(rec->output));
    saving.insert(stem_of(rec->output));
    publish();
    const EndWaits end_waits{rec->output, waits.stall_limit, waits.hard_limit, waits.poll};
    end(rec, end_waits, [rec, done = std::move(done)](std::string errors) { done({rec->output, std::move(errors)}); });
  }

  // A start ended: the stops that waited for it have their answer now.
  void answer_stops_while_starting() {
    for (auto& stop : std::exchange(stops_while_starting, {})) take_for_stop(stop.waits, std::move(stop.done));
  }

  // The recorder ended without being asked: a full disk, a lost display or
  // sound server. The recording ends there; what it wrote is a left-over.
  void ended_by_itself(const std::shared_ptr<Recorder>& rec) {
    if (recorder != rec) return;
    recorder.reset();
    paused = false;
    const auto status = rec->child.wait();
    forget_recorder(rec->child.pid());
    const std::string errors = rec->child.error_output();
    if (rec->stop_sentinel) remove_quietly(*rec->stop_sentinel);
    publish();
    const auto recorded = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - rec->started_at);
    const bool kept = size_of(rec->output).value_or(0) > 0;
    const std::string message = recorder_end_message(errors, disk_full_for(rec->output, errors), recorded, kept);
    logging::error(MODULE, "recording_recorder_ended",
                   {{"code", platform::exit_status_text(status)}, {"stderr", errors}, {"message", message}});
    app->emit("recording-state", {{"state", "ended"}, {"message", message}});
  }
};

RecordingController::RecordingController(asio::execution_context& context)
    : asio::execution_context::service(context), impl_(std::make_unique<Impl>()) {}

RecordingController::~RecordingController() = default;

RecordingController& RecordingController::of(AppHandle& app) {
  auto& controller = asio::use_service<RecordingController>(app.tasks().context());
  controller.attach(app);
  return controller;
}

void RecordingController::attach(AppHandle& app) {
  std::call_once(impl_->attached, [&] {
    impl_->app = &app;
    impl_->shared = &app.shared();
    impl_->strand.emplace(asio::make_strand(app.tasks().executor()));
    impl_->shared->recording_owner = this;
  });
}

void RecordingController::shutdown() {
  // The runtime has stopped: nothing runs on the strand any more. What still
  // runs is killed with its ChildProcess; the I/O objects go before the
  // services they belong to.
  if (impl_->shared) impl_->shared->recording_owner = nullptr;
  impl_->recorder.reset();
  impl_->ending.clear();
  impl_->strand.reset();
}

void RecordingController::check_start(Done done) {
  impl_->post([this, done = std::move(done)] {
    Impl& s = *impl_;
    if (s.recorder || s.starting) {
      done(std::unexpected(rec_fail(ALREADY_RECORDING, RecordingStage::Start)));
      return;
    }
    s.starting = true;
    s.cancel_requested = false;
    s.publish();
    done({});
  });
}

void RecordingController::abandon_start(std::function<void()> done) {
  impl_->post([this, done = std::move(done)] {
    impl_->starting = false;
    impl_->cancel_requested = false;
    impl_->publish();
    done();
    impl_->answer_stops_while_starting();
  });
}

void RecordingController::commit(platform::ChildProcess recorder, std::string output,
                                 std::optional<std::string> stop_sentinel, Done done) {
  auto rec = std::make_shared<Recorder>(std::move(recorder), std::move(output), std::move(stop_sentinel));
  impl_->post([this, rec, done = std::move(done)] {
    Impl& s = *impl_;
    s.starting = false;
    if (std::exchange(s.cancel_requested, false)) {
      // The user cancelled during the check: nothing may keep recording.
      s.end_for_cancel(rec, [done] { done(std::unexpected(rec_fail(CANCELLED_WHILE_STARTING, RecordingStage::Start))); });
      s.answer_stops_while_starting();
      return;
    }
    s.recorder = rec;
    s.paused = false;
    s.publish();
    s.watch(rec, [this, rec] { impl_->ended_by_itself(rec); });
    done({});
    s.answer_stops_while_starting();
  });
}

void RecordingController::set_paused(bool paused) {
  impl_->post([this, paused] {
    Impl& s = *impl_;
    if (!s.recorder) return;
    s.paused = paused;
    s.publish();
  });
}

void RecordingController::cancel(Done done) {
  impl_->post([this, done = std::move(done)] {
    Impl& s = *impl_;
    if (!s.recorder) {
      // A stop has it (or waits to take it from the start): it is saved.
      if (!s.saving.empty() || !s.stops_while_starting.empty()) {
        done(std::unexpected(RecordingError::being_saved()));
        return;
      }
      if (s.starting) s.cancel_requested = true;
    }
    s.paused = false;
    if (auto rec = std::exchange(s.recorder, nullptr)) {
      s.end_for_cancel(rec, [done] { done({}); });
      return;
    }
    s.publish();
    done({});
  });
}

void RecordingController::stop(const FinishWaits& waits, std::function<void(StoppedRecorder)> done) {
  impl_->post([this, waits, done = std::move(done)]() mutable {
    Impl& s = *impl_;
    if (!s.recorder && s.starting) {
      s.stops_while_starting.push_back({waits, std::move(done)});
      return;
    }
    s.take_for_stop(waits, std::move(done));
  });
}

void RecordingController::release(const std::string& output, std::function<void()> done) {
  impl_->post([this, stem = stem_of(output), done = std::move(done)] {
    impl_->processing.erase(stem);
    impl_->saving.erase(stem);
    impl_->publish();
    done();
  });
}

void RecordingController::stop_for_exit() {
  auto handover = std::make_shared<std::promise<std::vector<std::shared_ptr<Recorder>>>>();
  auto taken = handover->get_future();
  impl_->post([this, handover] {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<Recorder>> recorders(s.ending.begin(), s.ending.end());
    if (s.recorder) recorders.push_back(std::exchange(s.recorder, nullptr));
    s.ending.clear();
    // From here on they are ours alone: no handler of theirs acts.
    for (const auto& rec : recorders) rec->on_end = nullptr;
    s.paused = false;
    s.publish();
    handover->set_value(std::move(recorders));
  });
  if (taken.wait_for(EXIT_HANDOVER_LIMIT) != std::future_status::ready) return;
  const auto recorders = taken.get();
  for (const auto& rec : recorders) {
    if (!rec->asked_to_end) Impl::ask_to_end(*rec);
  }
  // One limit for them all: two recorders (one ending, the next running)
  // hold the quit no longer than one. What a killed recorder wrote stays
  // readable (fragments) and is offered as a left-over at the next start.
  const auto deadline = Clock::now() + EXIT_FINISH_LIMIT;
  for (const auto& rec : recorders) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    wait_for_capture_process_exit(
        rec->child, rec->output,
        FinishWaits{.stall_limit = EXIT_FINISH_LIMIT, .hard_limit = std::max(left, std::chrono::milliseconds(0))});
    forget_recorder(rec->child.pid());
    if (rec->stop_sentinel) remove_quietly(*rec->stop_sentinel);
  }
}

}  // namespace shotharbor::recording
