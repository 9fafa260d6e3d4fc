#include "commands/registry.hpp"

namespace shotharbor::commands {

void register_all(Dispatcher& dispatcher) { register_logging_commands(dispatcher); }

}  // namespace shotharbor::commands
