#pragma once
// The program's command table: every command the page may call by name.

#include "commands/dispatcher.hpp"

namespace shotharbor::commands {

void register_all(Dispatcher& dispatcher);

// One function per area adds that area's commands.
void register_logging_commands(Dispatcher& dispatcher);

}  // namespace shotharbor::commands
