#pragma once
// Our webview shell: the GTK main loop on the main thread, the one window
// `main` with its webview, the page-asset scheme, the page bridge and the
// window services the page uses.

#include "core/dispatch/dispatcher.hpp"
#include "core/app_handle.hpp"
#include "core/app_manifest.hpp"
#include "core/main_window.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shotharbor::shell {

struct Options {
  // Lets WebKitWebDriver drive the real window (tests). Off for users.
  bool automation = false;
  // WebKit's synthetic microphone instead of the system's (tests only, see
  // use_mock_capture_devices).
  bool mock_capture_devices = false;
  // Further origins the page's own service calls may reach, asked afresh for
  // every page load (the signed-in account's API origin).
  std::function<std::vector<std::string>()> connect_origins;
};

// Handles one of the program's own commands; false when the name is unknown.
using CommandHandler = std::function<bool(std::string_view name, nlohmann::ordered_json args, commands::Reply reply)>;

class PageBridge;
class MainQueue;

// The moments of the main loop the program reacts to, all on the main thread.
struct RunEvents {
  std::function<void()> ready;           // the loop has drained its first batch of events
  std::function<void()> exit_requested;  // a stop signal asked the loop to end
  std::function<void()> exited;          // the loop has ended
  std::function<void()> focused;         // `main` gained the focus (after app-focused is emitted)
};

class Application final : public AppHandle {
 public:
  // Initialises GTK and creates the hidden window. Fails when no display can
  // be opened.
  static std::expected<std::unique_ptr<Application>, std::string> create(const manifest::Manifest& manifest,
                                                                         Options options, TaskRuntime& tasks,
                                                                         SharedState& shared);
  ~Application() override;

  void set_command_handler(CommandHandler handler);

  void set_run_events(RunEvents events);

  const RunEvents& run_events() const { return run_events_; }

  // Runs the main loop until `quit` or SIGTERM, SIGINT or SIGHUP. Work for
  // the main thread that comes after the loop has ended is dropped.
  void run();
  void quit();

  // AppHandle
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void run_on_main(std::function<void()> work) override;
  TaskRuntime& tasks() override { return tasks_; }
  SharedState& shared() override { return shared_; }
  MainWindow* main_window() override { return window_ops_.get(); }

  // The window labelled `main` and its webview.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

  // Lets the page keep what it holds before the program ends (see
  // quit_moment): waits for it, at most PAGE_QUIT_MOMENT, from any thread.
  void give_page_quit_moment();

  // Routes one call from the page: shell services by their "service:command"
  // names, everything else to the command handler.
  void handle_invoke(std::string_view name, nlohmann::ordered_json args, commands::Reply reply);

  const manifest::Manifest& manifest() const { return manifest_; }

 private:
  Application(const manifest::Manifest& manifest, Options options, TaskRuntime& tasks, SharedState& shared);
  void create_window();
  void load_start_page();

  manifest::Manifest manifest_;
  Options options_;
  TaskRuntime& tasks_;
  SharedState& shared_;
  CommandHandler command_handler_;
  RunEvents run_events_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  // Made first and closed first: what waits for the window goes before it.
  std::shared_ptr<MainQueue> main_queue_;
  std::unique_ptr<PageBridge> bridge_;
  std::unique_ptr<MainWindow> window_ops_;
};

}  // namespace shotharbor::shell
