// The browser sign-in command: starts an attempt and answers once the sign-in
// page is in the browser. The page learns of the success later, through
// `refresh-state`.

#include "cloud/auth_store.hpp"
#include "cloud/connect_callback.hpp"
#include "commands/registry.hpp"

namespace shotharbor::commands {

namespace {

std::expected<void, std::string> open_connect_page(AppHandle& app) {
  return connect_callback::open_connect_with_callback(app, {.persist = auth_store::persist_api_key});
}

}  // namespace

void register_connect_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("open_connect_page", Runs::Task, open_connect_page));
}

}  // namespace shotharbor::commands
