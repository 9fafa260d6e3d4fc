// The manual sync of the offline queue: every queued entry is tried once,
// whatever the worker's attempt count says.

#include "commands/registry.hpp"
#include "library/sync_worker.hpp"

#include <cstdint>

namespace shotharbor::commands {

namespace {

std::expected<std::uint32_t, std::string> sync_offline_queue(AppHandle& app) { return offline_queue::sync_now(app); }

}  // namespace

void register_sync_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("sync_offline_queue", Runs::Task, sync_offline_queue));
}

}  // namespace shotharbor::commands
