#include "app/startup.hpp"

#include "cloud/auth_store.hpp"
#include "cloud/library_refresh.hpp"
#include "cloud/connect_callback.hpp"
#include "util/origins.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/app_manifest.hpp"
#include "core/cleanup.hpp"
#include "core/config.hpp"
#include "core/hooks.hpp"
#include "core/instance_channel.hpp"
#include "core/logging.hpp"
#include "core/main_thread_call.hpp"
#include "core/opened_urls.hpp"
#include "core/run_flags.hpp"
#include "platform/installation.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "core/updates.hpp"
#include "core/web_assets.hpp"
#include "app/wiring.hpp"
#include "integration/native_messages.hpp"
#include "integration/presentation.hpp"
#include "integration/shortcuts.hpp"
#include "integration/tray.hpp"
#include "library/pending_drops.hpp"
#include "library/reachability.hpp"
#include "library/sync_worker.hpp"
#include "platform/memory.hpp"
#include "platform/paths.hpp"
#include "recording/recorder_run_file.hpp"
#include "recording/recording_finalize.hpp"
#include "recording/recording_recovery.hpp"
#include "shell/application.hpp"
#include "shell/file_dialog.hpp"
#include "shell/media_permission.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace shotharbor::startup {

namespace {

constexpr const char* MODULE = "shotharbor_desktop_lib";
// A failure while creating the manifest ends the program with this code,
// before any window exists.
constexpr int MANIFEST_FAILURE_EXIT_CODE = 101;
// How long a second launch waits for the running instance to take its request;
// a starting instance may need a moment to open its channel.
constexpr auto HANDOVER_WAIT = std::chrono::seconds(10);
constexpr auto SMOKE_TEST_QUIT_AFTER = std::chrono::seconds(2);
// How long an open request waits for the main thread to take it up.
constexpr auto OPEN_REQUEST_WAIT = std::chrono::seconds(5);

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::ranges::find(args, name) != args.end();
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

std::string current_dir() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string("/") : cwd.string();
}

// A second launch hands its files and links, or else (when the user started
// it) a request to show the window, to the instance that runs.
int hand_over_to_running_instance(const std::vector<std::string>& args) {
  const auto urls = opened_urls::urls_from_arguments(args, current_dir());
  // The login item starting us again must not bring the window up.
  if (urls.empty() && !cleanup::is_user_initiated_launch(args)) {
    print(platform::already_running_line());
    return 0;
  }
  auto path = instance_channel::socket_path();
  if (urls.empty()) {
    // The instance runs: even when it could not be asked to show itself, the
    // guard's answer stands.
    if (path) (void)instance_channel::send(*path, nlohmann::json{{"type", "present"}}, HANDOVER_WAIT);
    print(platform::already_running_line());
    return 0;
  }
  auto handed = path ? instance_channel::send_open(*path, urls, HANDOVER_WAIT)
                     : std::expected<void, instance_channel::OpenFailure>(
                           std::unexpected(instance_channel::OpenFailure{path.error()}));
  if (handed) return 0;
  // Anything not confirmed makes the launch fail, as a launch that handed
  // nothing over does; the lines say which were taken, so that only the
  // rest is opened again.
  print(opened_urls::hand_over_failure_text(urls, handed.error().taken, handed.error().unsure, handed.error().text));
  return 1;
}

// The files and links the system asked us to open: sign-in links complete a
// waiting browser sign-in; files go to the library.
nlohmann::json handle_opened_files(AppHandle& app, const std::vector<std::string>& urls) {
  std::vector<std::string> files;
  for (const auto& url : urls) {
    if (connect_callback::handle_connect_deeplink(app, url)) continue;
    if (auto path = opened_urls::file_url_to_path(url)) files.push_back(std::string(*path));
  }
  if (files.empty()) return {{"ok", true}};
  pending_drops::enqueue(files);
  pending_drops::flush(app);
  return {{"ok", true}};
}

nlohmann::json answer_channel_request(AppHandle& app, const nlohmann::json& request) {
  const std::string type = request.value("type", std::string());
  if (type == "present") {
    // A second plain launch is this platform's form of reopening the app.
    tray::present_main_window(app, false);
    return {{"ok", true}};
  }
  if (type == "open" && request.contains("urls") && request["urls"].is_array()) {
    std::vector<std::string> urls;
    for (const auto& url : request["urls"]) {
      if (url.is_string()) urls.push_back(url.get<std::string>());
    }
    // A busy answer must mean nothing was opened: the second launch then
    // tells the user to open these again.
    auto answer = main_thread_call::ask(app, [&app, urls] { return handle_opened_files(app, urls); },
                                        OPEN_REQUEST_WAIT);
    if (!answer) return {{"ok", false}, {"error", "the running instance is busy"}};
    return std::move(*answer);
  }
  if (type == "native-message" && request.contains("payload")) {
    auto payload = native_messages::read_payload(request["payload"]);
    if (!payload) return {{"ok", false}, {"error", payload.error()}};
    // Runs on this connection's own task: a capture waiting for the user
    // holds up no other request.
    return native_messages::handle_native_message(app, *payload);
  }
  return {{"ok", false}, {"error", "unknown request"}};
}

void setup(AppHandle& app) {
  cleanup::check_fresh_install(app);
  cleanup::register_instance_pid();
  if (auto loaded = config::load_config(app); !loaded) {
    logging::warn(MODULE, "config load failed; using defaults", {{"error", loaded.error()}});
  }
  pending_drops::flush(app);
  // What an earlier run cut off: half-written copies, and scratch files a crash left.
  if (auto temp = platform::paths::temp_dir()) recording::remove_stale_temporary_files(*temp);
  // A recorder an earlier run left running (it was killed during a stop)
  // finishes its file and ends now.
  app.tasks().spawn("stray recorder", [] { recording::end_stray_recorders(recording::STOP_STALL_LIMIT); });
  if (app.shared().app.lock()->connected) {
    if (const auto& hook = app.shared().hooks.connected_at_startup) hook(app);
    app.tasks().spawn("start-up refresh", [&app] {
      auth_store::refresh_capabilities(app);
      auth_store::refresh_library_snapshot(app);
      app.emit("refresh-state", nullptr);
    });
  }
  // The window shows the last known reachability; a change is worth a re-read.
  offline_queue::reachability().on_change([&app](bool) { app.emit("refresh-state", nullptr); });
  offline_queue::start_sync_worker(app);
  updates::spawn_update_checker(app);
  if (const char* smoke = std::getenv("SHOTHARBOR_SMOKE_TEST"); smoke != nullptr && std::string_view(smoke) == "1") {
    std::thread([] {
      std::this_thread::sleep_for(SMOKE_TEST_QUIT_AFTER);
      cleanup::request_app_quit();
    }).detach();
  }
}

// The tray icon's artwork: the application icon of the embedded pages.
std::string tray_artwork() {
  const auto* asset = web_assets::find("/icon.png");
  if (asset == nullptr) return {};
  return web_assets::decompress(*asset).value_or(std::string());
}

void finish_startup(AppHandle& app) {
  cleanup::apply_activation_policy_for_runtime(app);
  config::apply_settings_effects(app);
  shortcuts::install_press_handler(app);
  shortcuts::register_from_settings(app);
  if (auto tray_ready = tray::setup_tray(app, tray_artwork()); !tray_ready) {
    logging::error(MODULE, "menubar tray setup failed", {{"error", tray_ready.error()}});
  }
  if (cleanup::should_present_onboarding(app)) {
    tray::schedule_first_run_present(app, [&app] { return cleanup::should_present_onboarding(app); });
  }
}

int run_app(const std::vector<std::string>& args) {
  platform::share_heaps_between_threads();
  logging::init();

  auto manifest = manifest::build_on_manifest_thread([] {
    auto hashes = web_assets::script_hash_sources();
    return manifest::build(hashes);
  });
  if (!manifest) {
    std::fprintf(stderr, "[ShotHarbor] The generated application context panicked during creation: %s\n",
                 manifest.error().c_str());
    return MANIFEST_FAILURE_EXIT_CODE;
  }

  SharedState shared;
  TaskRuntime tasks;
  const bool automation = has_switch(args, "--automation");
  shell::Options options{
      .automation = automation,
      .mock_capture_devices = shell::use_mock_capture_devices(automation, std::getenv(shell::MOCK_MICROPHONE_VARIABLE)),
      // The page calls the service itself (voice notes, telemetry), so its
      // policy lets it reach the API the signed-in account uses.
      .connect_origins =
          [&shared] {
            std::string account_base;
            bool signed_in = false;
            {
              auto account = shared.app.lock();
              account_base = account->api_base;
              signed_in = account->connected && account->api_key && !account->api_key->empty();
            }
            return origins::page_api_origins(AppState::defaults().api_base, account_base, signed_in);
          },
  };
  auto created = shell::Application::create(*manifest, options, tasks, shared);
  if (!created) {
    print("[ShotHarbor] " + created.error() + "\n");
    return 1;
  }
  shell::Application& app = **created;
  shell::install_file_dialog(app);
  QUIT_HOOKS.page_moment = [&app] { app.give_page_quit_moment(); };

  commands::Dispatcher dispatcher(app);
  commands::register_all(dispatcher);
  app.set_command_handler([&dispatcher](std::string_view name, nlohmann::json call_args, commands::Reply reply) {
    return dispatcher.dispatch(name, std::move(call_args), std::move(reply));
  });

  wiring::wire_subsystems(app.shared());
  setup(app);

  std::unique_ptr<instance_channel::Server> channel;
  if (auto path = instance_channel::socket_path()) {
    // Its requests may wait (a capture waits for the user): on the blocking pool.
    auto server = instance_channel::Server::start(
        *path, tasks.executor(), tasks.blocking_executor(),
        [&app](const nlohmann::json& request) { return answer_channel_request(app, request); });
    if (server) {
      channel = std::move(*server);
    } else {
      logging::warn(MODULE, "instance channel unavailable", {{"error", server.error()}});
    }
  }

  const auto opened_at_launch = opened_urls::urls_from_arguments(args, current_dir());
  app.set_run_events({
      .ready =
          [&app, opened_at_launch] {
            if (!TRAY_INITIALIZED.exchange(true)) finish_startup(app);
            if (!opened_at_launch.empty()) handle_opened_files(app, opened_at_launch);
          },
      .exit_requested =
          [] {
            if (SHOULD_EXIT) {
              SYNC_ACTIVE = false;
              CLIPBOARD_MONITORING = false;
              WATCHER_ACTIVE = false;
            }
          },
      .exited = [] { cleanup::clear_instance_pid(); },
      .focused =
          [&app] {
            library_refresh::when_shown(app);
            app.tasks().spawn("focus refresh", [&app] { auth_store::refresh_capabilities_if_stale(app); });
          },
  });
  app.run();
  // No press reaches the application from here on: the key reader outlives it.
  shortcuts::remove_press_handler();
  // A reachability check may still end on a thread of its own: from here on
  // it tells no one, and a listener telling the window has returned.
  offline_queue::reachability().on_change({});
  // The loop has ended, however it was asked to (a signal sets no quit
  // flag): the workers stop now, so none still sleeps on a run flag while
  // the process tears its statics down.
  SYNC_ACTIVE = false;
  WATCHER_ACTIVE = false;
  CLIPBOARD_MONITORING = false;
  // What still waits on the user (a screenshot selection) ends first: it
  // holds a task runtime thread that the channel's stop may need.
  if (const auto& before_exit = app.shared().hooks.before_exit) before_exit();
  // The channel is served on the task runtime: it stops before the runtime.
  channel.reset();
  tasks.shutdown();
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  wiring::wire_process();
  if (has_switch(args, "--uninstall")) {
    if (auto removed = cleanup::run_cli_uninstall(); !removed) {
      print("Uninstall failed: " + removed.error() + "\n");
      return 1;
    }
    return 0;
  }
  if (has_switch(args, "--quit")) return cleanup::run_cli_quit();
  if (cleanup::another_instance_runs(args)) return hand_over_to_running_instance(args);
  cleanup::remove_stale_debug_launch_agent();
  if (has_switch(args, "--smoke-test")) setenv("SHOTHARBOR_SMOKE_TEST", "1", 1);
  return run_app(args);
}

}  // namespace shotharbor::startup

// GnuTLS comes into the window program only as a dependency of libcurl's
// RTMP and LDAP support, which the program never uses (its TLS is libcurl's
// OpenSSL). On load GnuTLS would still set itself up — CPU detection, its
// crypto back end, the system's PKCS #11 modules — and keep about 1 MiB for
// nothing. It looks for this function when it loads, and then leaves that
// set-up to a first explicit gnutls_global_init() (none comes).
extern "C" __attribute__((visibility("default"))) GNUTLS_SKIP_GLOBAL_INIT

int shotharbor_run_window(int argc, char** argv) {
  return shotharbor::startup::run(std::vector<std::string>(argv, argv + argc));
}
