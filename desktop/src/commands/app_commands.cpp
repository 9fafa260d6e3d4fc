// Quitting, the in-app uninstall and the web library.

#include "commands/registry.hpp"
#include "core/cleanup.hpp"
#include "core/state.hpp"
#include "platform/instances.hpp"
#include "platform/opener.hpp"

#include <chrono>
#include <thread>

namespace shotharbor::commands {

namespace {

// The page gets its answer before the program goes.
constexpr auto UNINSTALL_QUIT_DELAY = std::chrono::milliseconds(500);
// The web engine's own processes: WebKitWebProcess, WebKitNetworkProcess.
constexpr std::string_view WEB_VIEW_PROCESSES = "WebKit";
constexpr auto WEB_VIEW_END_WAIT = std::chrono::seconds(1);

// Never answers: the program ends first.
std::expected<void, std::string> quit_app(AppHandle&) { cleanup::request_app_quit(); }

std::expected<void, std::string> prepare_uninstall(AppHandle& app) {
  cleanup::prepare_for_uninstall(app);
  std::thread([] {
    std::this_thread::sleep_for(UNINSTALL_QUIT_DELAY);
    // The web view's processes keep writing its storage until they end, and
    // would bring its folder back after the removal: they end first, and
    // what they wrote meanwhile goes too.
    if (platform::end_child_processes(WEB_VIEW_PROCESSES, WEB_VIEW_END_WAIT) > 0) cleanup::remove_local_data();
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
