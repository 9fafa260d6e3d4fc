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

}  // namespace

void Dispatcher::add(Command command) {
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

bool Dispatcher::dispatch(std::string_view name, Json args, Reply reply) {
  auto it = commands_.find(std::string(name));
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (command.runs == Runs::Async) {
    // Answered on the main thread, once, however the work ends.
    auto once = std::make_shared<std::atomic<bool>>(false);
    Reply answer = [&app = app_, once, reply](Outcome outcome) {
      if (once->exchange(true)) return;
      app.run_on_main([reply, outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
    };
    auto begun = run_guarded(command, [&]() -> Outcome {
      command.begin(args, app_, answer);
      return Json(nullptr);
    });
    if (!begun) answer(std::move(begun));
    return true;
  }
  if (command.runs == Runs::Main) {
    reply(run_guarded(command, [&] { return command.run(args, app_); }));
    return true;
  }
  // Commands are never removed, so the entry outlives the task.
  app_.tasks().spawn(command.name, [&command, &app = app_, args = std::move(args), reply = std::move(reply)] {
    auto outcome = run_guarded(command, [&] { return command.run(args, app); });
    app.run_on_main([reply, outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
  });
  return true;
}

std::string unknown_command(std::string_view name) { return fmt::format("Unknown command '{}'", name); }

}  // namespace shotharbor::commands
