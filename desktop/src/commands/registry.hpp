#pragma once
// The program's command table: every command the page may call by name.

#include "core/dispatch/dispatcher.hpp"

namespace shotharbor::commands {

void register_all(Dispatcher& dispatcher);

// One function per area adds that area's commands.
void register_account_commands(Dispatcher& dispatcher);
void register_app_commands(Dispatcher& dispatcher);
void register_ask_commands(Dispatcher& dispatcher);
void register_capture_commands(Dispatcher& dispatcher);
void register_connect_commands(Dispatcher& dispatcher);
void register_ingest_commands(Dispatcher& dispatcher);
void register_integration_commands(Dispatcher& dispatcher);
void register_library_commands(Dispatcher& dispatcher);
void register_logging_commands(Dispatcher& dispatcher);
void register_permission_commands(Dispatcher& dispatcher);
void register_recording_commands(Dispatcher& dispatcher);
void register_settings_commands(Dispatcher& dispatcher);
void register_sync_commands(Dispatcher& dispatcher);
void register_update_commands(Dispatcher& dispatcher);

}  // namespace shotharbor::commands
