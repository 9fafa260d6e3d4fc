#include "shell/application.hpp"

#include "core/main_thread_call.hpp"
#include "core/web_assets.hpp"
#include "platform/memory.hpp"
#include "platform/private_files.hpp"
#include "shell/file_drop.hpp"
#include "shell/main_queue.hpp"
#include "shell/media_permission.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_scheme.hpp"
#include "shell/quit_moment.hpp"
#include "shell/script_dialogs.hpp"
#include "shell/service_commands.hpp"
#include "shell/window_geometry.hpp"

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <cmath>
#include <csignal>
#include <expected>
#include <filesystem>

namespace shotharbor::shell {

namespace {

std::string page_origin() { return fmt::format("{}://main", manifest::PAGE_SCHEME); }

// Our own pages: the embedded ones, and in development builds the web UI's
// development server.
bool is_own_page(const manifest::Manifest& m, const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  if (text.starts_with(page_origin() + "/")) return true;
  return m.use_dev_url && text.starts_with(m.dev_url);
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return PermissionKind::Other;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::DisplayCapture;
  const bool audio = webkit_user_media_permission_is_for_audio_device(media);
  const bool video = webkit_user_media_permission_is_for_video_device(media);
  if (audio && video) return PermissionKind::AudioAndVideo;
  if (video) return PermissionKind::VideoCapture;
  return audio ? PermissionKind::AudioCapture : PermissionKind::Other;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer user_data) {
  auto* app = static_cast<Application*>(user_data);
  if (allow_permission(permission_kind(request), is_own_page(app->manifest(), webkit_web_view_get_uri(view)))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
  auto* app = static_cast<Application*>(user_data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // One window only; links meant for a new window are not ours to open.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_page(app->manifest(), uri) || (uri != nullptr && std::string_view(uri) == "about:blank")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  // The program lives in the tray: closing only hides the window.
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* app = static_cast<Application*>(user_data);
  app->emit("app-focused", nullptr);
  if (app->run_events().focused) app->run_events().focused();
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageBridge*>(user_data)->reset_subscriptions();
}

// This process runs no page script: its JavaScript only carries the page's
// messages. The engine's compilers would keep their code and what they
// compiled resident while the program sits in the tray for hours; the
// interpreter serves. (The page's own process gets its options from our
// extension, see load_page_process_extension.)
void limit_script_compilers() { jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE); }

constexpr const char* PAGE_PROCESS_EXTENSION = "libshotharbor-page-process.so";

// The page's process sets its script engine's options from our extension,
// installed in a folder of its own beside the program (WebKit loads every
// library in that folder). Without it the page still runs, at a higher idle
// cost.
void load_page_process_extension(WebKitWebContext* context) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "web-extensions";
  if (error || !std::filesystem::exists(folder / PAGE_PROCESS_EXTENSION, error)) {
    g_warning("The page runs without its script engine options: %s is missing",
              (folder / PAGE_PROCESS_EXTENSION).c_str());
    return;
  }
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

// The first page load ends the busy part of start-up; a moment later, once the
// page's first calls are answered, the heap those left behind goes back to the
// system instead of sitting unused while the program waits in the tray.
void on_first_load_finished(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_finished), nullptr);
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, 2,
      [](gpointer) -> gboolean {
        platform::release_free_heap();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer user_data) {
  return static_cast<Application*>(user_data)->web_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  auto* app = static_cast<Application*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->manifest().identity.product_name.c_str());
  webkit_application_info_set_version(info, 0, 2, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

void set_window_icon() {
  const auto* asset = web_assets::find("/favicon.png");
  if (asset == nullptr) return;
  auto bytes = web_assets::decompress(*asset);
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// The core's view of the window: GTK works in logical points, the core's
// geometry questions are in physical pixels.
class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkWindow* window) : window_(window) {}

  std::optional<MonitorGeometry> primary_monitor() override {
    GdkMonitor* monitor = shell::primary_monitor(gtk_widget_get_display(GTK_WIDGET(window_)));
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const double scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorGeometry{area.width * scale, area.height * scale, scale, area.x * scale, area.y * scale};
  }

  std::optional<PhysicalSize> outer_size() override {
    int width = 0;
    int height = 0;
    window_size(window_, &width, &height);
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{width * scale, height * scale};
  }

  std::optional<PhysicalSize> screen_size() override {
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window_)));
    if (root == nullptr) return std::nullopt;
    const double scale = gdk_window_get_scale_factor(root);
    return PhysicalSize{gdk_window_get_width(root) * scale, gdk_window_get_height(root) * scale};
  }

  void set_position(double x, double y) override {
    move_window(window_, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  }
  void unminimize() override { gtk_window_deiconify(window_); }
  void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void set_focus() override { set_focus_at(0); }
  void set_focus_at(std::uint32_t event_time) override {
    // Without the user's event, the server's current time still counts as a
    // real timestamp; GDK_CURRENT_TIME would let the window manager refuse.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (event_time == 0 && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
      event_time = gdk_x11_get_server_time(gdk_window);
    }
    gtk_window_present_with_time(window_, event_time);
  }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  // Mapped by the server (its MapNotify seen), not merely asked to show, and
  // not minimised: an iconified window keeps its mapped flag, but the user
  // does not see it.
  bool is_visible() override {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    return gtk_widget_get_mapped(GTK_WIDGET(window_)) && gdk_window != nullptr &&
           (gdk_window_get_state(gdk_window) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) == 0;
  }
  void hide_for_capture() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    // A round trip: once it returns the server has processed the unmap.
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window_)));
  }
  void show_without_focus() override {
    const gboolean focus_on_map = gtk_window_get_focus_on_map(window_);
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_set_focus_on_map(window_, focus_on_map);
  }

 private:
  GtkWindow* window_;
};

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> Application::create(const manifest::Manifest& manifest,
                                                                             Options options, TaskRuntime& tasks,
                                                                             SharedState& shared) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("Cannot open a display: ShotHarbor needs an X11 session (is DISPLAY set?)"));
  }
  std::unique_ptr<Application> app(new Application(manifest, options, tasks, shared));
  app->create_window();
  app->load_start_page();
  return app;
}

Application::Application(const manifest::Manifest& manifest, Options options, TaskRuntime& tasks, SharedState& shared)
    : manifest_(manifest),
      options_(options),
      tasks_(tasks),
      shared_(shared),
      main_queue_(MainQueue::create()) {}

Application::~Application() {
  main_queue_->close();
  bridge_.reset();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void Application::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }

void Application::create_window() {
  const auto& config = manifest_.window;
  set_window_icon();

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, config.skip_taskbar);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_focus_on_map(window_, config.focus);
  gtk_window_set_accept_focus(window_, config.focus);
  gtk_window_set_role(window_, config.label.c_str());
  if (config.transparent) {
    // An RGBA visual lets the page's transparent pixels show the desktop
    // (where a compositor runs; without one they come out black).
    GdkScreen* screen = gtk_window_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);

  // Web data (storage, caches) lives in our own folders, so uninstall can find
  // it. They hold the page's data: ours alone, and never reached through a link.
  const std::filesystem::path app_data = std::filesystem::path(g_get_user_data_dir()) / manifest_.identity.identifier;
  const std::filesystem::path app_cache = std::filesystem::path(g_get_user_cache_dir()) / "shotharbor";
  const std::filesystem::path data_dir = app_data / "webview";
  const std::filesystem::path cache_dir = app_cache / "webview";
  std::expected<void, std::string> folders;
  for (const auto& dir : {app_data, data_dir, app_cache, cache_dir}) {
    if (folders) folders = platform::make_private_folder(dir);
  }
  WebKitWebsiteDataManager* data = nullptr;
  if (folders) {
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  } else {
    g_warning("The web view keeps its data in memory for this run: %s", folders.error().c_str());
    data = webkit_website_data_manager_new_ephemeral();
  }
  limit_script_compilers();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  load_page_process_extension(context);
  register_page_scheme(context, [this] {
    const auto extra = options_.connect_origins ? options_.connect_origins() : std::vector<std::string>{};
    return manifest::content_security_policy(manifest_, extra);
  });
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> page_patterns{fmt::format("{}://*/*", manifest::PAGE_SCHEME)};
  if (manifest_.use_dev_url) page_patterns.push_back(manifest_.dev_url + "*");
  bridge_ = std::make_unique<PageBridge>(
      content, page_patterns,
      [this](std::string_view name, nlohmann::ordered_json args, commands::Reply reply) {
        handle_invoke(name, std::move(args), std::move(reply));
      },
      [this] { return is_own_page(manifest_, webkit_web_view_get_uri(web_view_)); }, main_queue_);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, manifest_.use_dev_url);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, manifest_.use_dev_url);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mock_capture_devices(settings, options_.mock_capture_devices ? TRUE : FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  bridge_->attach(web_view_);

  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view_, &clear);
  }
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), bridge_.get());
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_first_load_finished), nullptr);
  attach_script_dialogs(web_view_, window_, manifest_.identity.product_name);
  if (config.file_drop) attach_file_drop(*this, GTK_WIDGET(web_view_));

  window_ops_ = std::make_unique<GtkMainWindow>(window_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  // The window itself stays hidden until something presents it.
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

void Application::load_start_page() {
  const std::string uri =
      manifest_.use_dev_url ? manifest_.dev_url : fmt::format("{}/{}", page_origin(), manifest_.window.page);
  webkit_web_view_load_uri(web_view_, uri.c_str());
}

void Application::set_run_events(RunEvents events) { run_events_ = std::move(events); }

void Application::run() {
  auto on_stop_signal = [](gpointer data) -> gboolean {
    auto* app = static_cast<Application*>(data);
    if (app->run_events_.exit_requested) app->run_events_.exit_requested();
    app->quit();
    return G_SOURCE_CONTINUE;
  };
  guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_stop_signal, this),
                            g_unix_signal_add(SIGINT, on_stop_signal, this),
                            g_unix_signal_add(SIGHUP, on_stop_signal, this)};
  // Low priority: it runs once everything queued before it has been handled.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<Application*>(data);
        if (app->run_events_.ready) app->run_events_.ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  // The window's work ends with its loop: what workers still hand it from
  // here on is dropped, never left for a wait that nobody ends.
  main_queue_->close();
  for (guint source : signal_sources) g_source_remove(source);
  if (run_events_.exited) run_events_.exited();
}

void Application::quit() { gtk_main_quit(); }

void Application::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string name(event);
  std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  run_on_main([this, name = std::move(name), text = std::move(text)] { bridge_->deliver(name, text); });
}

void Application::run_on_main(std::function<void()> work) { main_queue_->post(std::move(work)); }

void Application::give_page_quit_moment() {
  if (g_main_context_is_owner(g_main_context_default())) {
    shell::give_page_quit_moment(web_view_, PAGE_QUIT_MOMENT);
    return;
  }
  // A quit from another thread (the smoke test's, the uninstall's): the
  // moment runs on the main thread, or not at all when that is not free.
  (void)main_thread_call::ask(
      *this,
      [this] {
        shell::give_page_quit_moment(web_view_, PAGE_QUIT_MOMENT);
        return nlohmann::json();
      },
      PAGE_QUIT_MOMENT);
}

void Application::handle_invoke(std::string_view name, nlohmann::ordered_json args, commands::Reply reply) {
  if (is_service_command(name)) {
    handle_service_command(*this, *bridge_, name, args, std::move(reply));
    return;
  }
  if (!command_handler_ || !command_handler_(name, args, reply)) {
    reply(std::unexpected(commands::unknown_command(name)));
  }
}

}  // namespace shotharbor::shell
