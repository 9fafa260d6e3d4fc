/*
 * Fills the command table by passing one dispatcher through the area functions in turn. Each adds
 * its own commands by name, so a command can be called only after its area function has run.
 */
#include "commands/registry.hpp"

namespace shotharbor::commands {

void register_all(Dispatcher& dispatcher) {
  register_account_commands(dispatcher);
  register_app_commands(dispatcher);
  register_ask_commands(dispatcher);
  register_capture_commands(dispatcher);
  register_connect_commands(dispatcher);
  register_ingest_commands(dispatcher);
  register_integration_commands(dispatcher);
  register_library_commands(dispatcher);
  register_logging_commands(dispatcher);
  register_permission_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_sync_commands(dispatcher);
  register_update_commands(dispatcher);
}

}  // namespace shotharbor::commands
