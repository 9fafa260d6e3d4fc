#include "core/dispatch/dispatcher.hpp"

#include "core/task_runtime.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

#include <exception>

namespace shotharbor::commands {

namespace {

// A command that throws is a programming error: it is recorded as a panic and
// the page still gets an answer, so no call is left pending.
Outcome run_guarded(const Command& command, const Json& args, AppHandle& app) {
  try {
    return command.run(args, app);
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
  if (command.runs == Runs::Main) {
    reply(run_guarded(command, args, app_));
    return true;
  }
  // Commands are never removed, so the entry outlives the task.
  app_.tasks().spawn(command.name, [&command, &app = app_, args = std::move(args), reply = std::move(reply)] {
    auto outcome = run_guarded(command, args, app);
    app.run_on_main([reply, outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
  });
  return true;
}

std::string unknown_command(std::string_view name) { return fmt::format("Unknown command '{}'", name); }

}  // namespace shotharbor::commands
