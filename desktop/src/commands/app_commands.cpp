// Quitting, the in-app uninstall and the web library.

#include "commands/registry.hpp"
#include "core/cleanup.hpp"
#include "core/state.hpp"
#include "platform/opener.hpp"

#include <chrono>
#include <thread>

namespace shotharbor::commands {

namespace {

// The page gets its answer before the program goes.
constexpr auto UNINSTALL_QUIT_DELAY = std::chrono::milliseconds(500);

// Never answers: the program ends first.
std::expected<void, std::string> quit_app(AppHandle&) { cleanup::request_app_quit(); }

std::expected<void, std::string> prepare_uninstall(AppHandle& app) {
  cleanup::prepare_for_uninstall(app);
  std::thread([] {
    std::this_thread::sleep_for(UNINSTALL_QUIT_DELAY);
    cleanup::request_app_quit();
  }).detach();
  return {};
}

std::expected<void, std::string> open_dashboard(AppHandle& app) {
  const std::string web_base = app.shared().app.lock()->web_base;
  return platform::open_uri(web_base + "/dashboard");
}

}  // namespace

void register_app_commands(Dispatcher& dispatcher) {
  dispatcher.add(command("quit_app", Runs::Main, quit_app));
  dispatcher.add(command("prepare_uninstall", Runs::Main, prepare_uninstall));
  dispatcher.add(command("open_dashboard", Runs::Task, open_dashboard));
}

}  // namespace shotharbor::commands
