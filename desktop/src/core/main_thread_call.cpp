/*
 * Runs a piece of work through the app's main-thread queue and blocks the caller for its JSON
 * answer, giving up only if the work has not begun within the wait.
 */
#include "core/main_thread_call.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace shotharbor::main_thread_call {

std::optional<nlohmann::json> ask(AppHandle& app, std::function<nlohmann::json()> work,
                                  std::chrono::milliseconds wait) {
  // Shared with the queued work, which may outlive this call when it was
  // called off.
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    enum class Stage { Queued, Begun, Done, CalledOff } stage = Stage::Queued;
    nlohmann::json answer;
  };
  using Stage = Call::Stage;
  auto call = std::make_shared<Call>();
  app.run_on_main([call, work = std::move(work)] {
    {
      std::lock_guard lock(call->mutex);
      if (call->stage == Stage::CalledOff) return;
      call->stage = Stage::Begun;
    }
    nlohmann::json answer = work();
    std::lock_guard lock(call->mutex);
    call->answer = std::move(answer);
    call->stage = Stage::Done;
    call->changed.notify_all();
  });
  std::unique_lock lock(call->mutex);
  // The timeout covers only the start. Marking the call off under the mutex makes work that gets
  // its turn later return without running.
  if (!call->changed.wait_for(lock, wait, [&] { return call->stage != Stage::Queued; })) {
    call->stage = Stage::CalledOff;
    return std::nullopt;
  }
  // Begun work can no longer be called off, so this wait has no limit.
  call->changed.wait(lock, [&] { return call->stage == Stage::Done; });
  return std::move(call->answer);
}

}  // namespace shotharbor::main_thread_call
