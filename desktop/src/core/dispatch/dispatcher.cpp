#include "core/dispatch/dispatcher.hpp"

#include "core/task_runtime.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>

namespace shotharbor::commands {

namespace {

// A command that throws is a programming error: it is recorded as a panic and
// the page still gets an answer, so no call is left pending.
template <class Work>
Outcome run_guarded(const Command& command, Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    logging::record_panic(fmt::format("command {} threw: {}", command.name, e.what()));
  } catch (...) {
    logging::record_panic(fmt::format("command {} threw an unknown exception", command.name));
  }
  return std::unexpected(fmt::format("Command {} failed unexpectedly; see the log", command.name));
}

// A call's one answer, handed to the main thread. Later answers are dropped;
// work that lets go of the answer without giving it (a task dropped unrun, a
// handler that threw on the way) still answers, with an error. That last
// answer goes straight to the reply, which may be called from any thread:
// at quit the main thread may no longer take work.
class OnceAnswer {
 public:
  enum Which { Any, OnlyIfFailed };

  OnceAnswer(AppHandle& app, std::string name, Reply reply)
      : app_(app), name_(std::move(name)), reply_(std::move(reply)) {}
  ~OnceAnswer() {
    if (!given_.exchange(true)) {
      reply_(std::unexpected(fmt::format("Command {} ended without an answer", name_)));
    }
  }
  OnceAnswer(const OnceAnswer&) = delete;
  OnceAnswer& operator=(const OnceAnswer&) = delete;

  void give(Outcome outcome, Which which = Any) {
    if (which == OnlyIfFailed && outcome) return;
    if (given_.exchange(true)) return;
    app_.run_on_main([reply = reply_, outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
  }

 private:
  AppHandle& app_;
  const std::string name_;
  const Reply reply_;
  std::atomic<bool> given_ = false;
};

}  // namespace

void Dispatcher::add(Command command) {
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

bool Dispatcher::dispatch(std::string_view name, Json args, Reply reply) {
  auto it = commands_.find(std::string(name));
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (command.runs == Runs::Main) {
    reply(run_guarded(command, [&] { return command.run(args, app_); }));
    return true;
  }
  auto once = std::make_shared<OnceAnswer>(app_, command.name, std::move(reply));
  if (command.runs == Runs::Async) {
    Reply answer = [once](Outcome outcome) { once->give(std::move(outcome)); };
    // An answer given before a throw stands; otherwise the throw answers.
    once->give(run_guarded(command, [&]() -> Outcome {
      command.begin(args, app_, std::move(answer));
      return Json(nullptr);
    }), OnceAnswer::OnlyIfFailed);
    return true;
  }
  // Commands are never removed, so the entry outlives the task.
  app_.tasks().spawn(command.name, [&command, &app = app_, args = std::move(args), once = std::move(once)] {
    once->give(run_guarded(command, [&] { return command.run(args, app); }));
  });
  return true;
}

std::string unknown_command(std::string_view name) { return fmt::format("Unknown command '{}'", name); }

}  // namespace shotharbor::commands
