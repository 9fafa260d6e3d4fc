// The update check on the page's request; it runs the same check as the background checker.

#include "commands/registry.hpp"
#include "core/updates.hpp"

namespace shotharbor::commands {

namespace {

std::expected<updates::UpdateCheckResult, std::string> check_for_updates(AppHandle& app) {
  return updates::check_for_updates(app);
}

}  // namespace

void register_update_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("check_for_updates", Runs::Task, check_for_updates));
}

}  // namespace shotharbor::commands
