#include "shell/service_commands.hpp"

#include "platform/opener.hpp"
#include "shell/application.hpp"
#include "shell/page_bridge.hpp"
#include "shell/service_grants.hpp"
#include "shell/window_geometry.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace shotharbor::shell {

namespace {

using commands::ArgDecoder;
using commands::ArgReader;
using commands::Outcome;
using commands::Reply;
using Json = nlohmann::ordered_json;

struct Call {
  Application& app;
  PageBridge& bridge;
  std::string name;
  const Json& args;
};

using Service = std::function<void(Call&, Reply)>;

Outcome done() { return Json(nullptr); }

void toggle_maximize(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

std::expected<int, std::string> logical_points(const ArgReader& reader, std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr) return std::unexpected(reader.missing(key));
  if (!value->is_number() || !std::isfinite(value->get<double>()) || value->get<double>() < 1 ||
      value->get<double>() > 16384) {
    return std::unexpected(reader.invalid(key, "a size from 1 to 16384 logical points", *value));
  }
  return static_cast<int>(std::lround(value->get<double>()));
}

void start_dragging(GtkWindow* window) {
  // The press that asked for this is still down: hand it to the window
  // manager as a move at the pointer's current place.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

// The page's view changed under a pointer standing still: WebKit keeps the
// tooltip of what stood there until the pointer moves, and over a view
// where that element is gone it stayed for half a minute. A motion event
// where the pointer stands makes it look again.
void recheck_pointer(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  double x = 0;
  double y = 0;
  GdkModifierType state{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &state);
  if (x < 0 || y < 0 || x >= gtk_widget_get_allocated_width(widget) || y >= gtk_widget_get_allocated_height(widget)) {
    return;
  }
  int root_x = 0;
  int root_y = 0;
  gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.send_event = TRUE;
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = root_x;
  motion->motion.y_root = root_y;
  motion->motion.state = state;
  gdk_event_set_device(motion, pointer);
  gtk_widget_event(widget, motion);
  gdk_event_free(motion);
}

struct DialogRequest {
  Reply reply;
  bool multiple;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
    if (request->multiple) {
      answer = paths;
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  request->reply(answer);
  delete request;
}

void open_dialog(Call& call, Reply reply) {
  ArgReader reader(call.name, call.args);
  const Json* directory = reader.find("directory");
  const Json* multiple = reader.find("multiple");
  const Json* title = reader.find("title");
  const bool pick_folder = directory != nullptr && directory->is_boolean() && directory->get<bool>();
  const bool many = multiple != nullptr && multiple->is_boolean() && multiple->get<bool>();
  const std::string heading =
      title != nullptr && title->is_string() ? title->get<std::string>() : (pick_folder ? "Select folder" : "Open");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      heading.c_str(), call.app.gtk_window(),
      pick_folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, pick_folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), many);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* request = new DialogRequest{std::move(reply), many};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
  gtk_widget_show(dialog);
}

const std::map<std::string, Service, std::less<>>& services() {
  static const std::map<std::string, Service, std::less<>> table{
      {"event:listen",
       [](Call& call, Reply reply) {
         auto event = ArgDecoder<std::string>::decode(ArgReader(call.name, call.args), "event");
         if (!event) return reply(std::unexpected(event.error()));
         call.bridge.subscribe(*event);
         reply(done());
       }},
      {"event:unlisten",
       [](Call& call, Reply reply) {
         auto event = ArgDecoder<std::string>::decode(ArgReader(call.name, call.args), "event");
         if (!event) return reply(std::unexpected(event.error()));
         call.bridge.unsubscribe(*event);
         reply(done());
       }},
      {"window:hide",
       [](Call& call, Reply reply) {
         gtk_widget_hide(GTK_WIDGET(call.app.gtk_window()));
         reply(done());
       }},
      {"window:minimize",
       [](Call& call, Reply reply) {
         gtk_window_iconify(call.app.gtk_window());
         reply(done());
       }},
      {"window:toggle_maximize",
       [](Call& call, Reply reply) {
         toggle_maximize(call.app.gtk_window());
         reply(done());
       }},
      {"window:internal_toggle_maximize",
       [](Call& call, Reply reply) {
         if (gtk_window_get_resizable(call.app.gtk_window())) toggle_maximize(call.app.gtk_window());
         reply(done());
       }},
      {"window:is_maximized",
       [](Call& call, Reply reply) { reply(Json(gtk_window_is_maximized(call.app.gtk_window()) != FALSE)); }},
      {"window:unmaximize",
       [](Call& call, Reply reply) {
         gtk_window_unmaximize(call.app.gtk_window());
         reply(done());
       }},
      {"window:set_size",
       [](Call& call, Reply reply) {
         ArgReader reader(call.name, call.args);
         auto width = logical_points(reader, "width");
         if (!width) return reply(std::unexpected(width.error()));
         auto height = logical_points(reader, "height");
         if (!height) return reply(std::unexpected(height.error()));
         // The guide asks to keep the centre: it is presented centred, and
         // growing from its top-left corner would walk it off the middle.
         const Json* centred = reader.find("keepCentered");
         const bool keep_centre = centred != nullptr && centred->is_boolean() && centred->get<bool>();
         resize_on_monitor(call.app.gtk_window(), *width, *height,
                           keep_centre ? ResizeAnchor::Centre : ResizeAnchor::TopLeft);
         reply(done());
       }},
      {"window:set_always_on_top",
       [](Call& call, Reply reply) {
         auto on = ArgDecoder<bool>::decode(ArgReader(call.name, call.args), "alwaysOnTop");
         if (!on) return reply(std::unexpected(on.error()));
         gtk_window_set_keep_above(call.app.gtk_window(), *on);
         reply(done());
       }},
      {"window:start_dragging",
       [](Call& call, Reply reply) {
         start_dragging(call.app.gtk_window());
         reply(done());
       }},
      {"window:recheck_pointer",
       [](Call& call, Reply reply) {
         recheck_pointer(call.app.web_view());
         reply(done());
       }},
      {"dialog:open", open_dialog},
      {"shell:open",
       [](Call& call, Reply reply) {
         auto url = ArgDecoder<std::string>::decode(ArgReader(call.name, call.args), "url");
         if (!url) return reply(std::unexpected(url.error()));
         if (!is_openable_url(*url)) {
           return reply(std::unexpected(fmt::format("Only http, https and mailto links can be opened")));
         }
         auto opened = platform::open_uri(*url);
         if (!opened) return reply(std::unexpected(opened.error()));
         reply(done());
       }},
  };
  return table;
}

}  // namespace

std::vector<std::string> answered_service_commands() {
  std::vector<std::string> names;
  for (const auto& [name, service] : services()) names.push_back(name);
  return names;
}

bool is_service_command(std::string_view name) { return name.find(':') != std::string_view::npos; }

bool is_openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "mailto") return colon + 1 < url.size();
  return (scheme == "http" || scheme == "https") && url.substr(colon).starts_with("://") && url.size() > colon + 3;
}

void handle_service_command(Application& app, PageBridge& bridge, std::string_view name,
                            const nlohmann::ordered_json& args, commands::Reply reply) {
  const auto& table = services();
  auto it = table.find(name);
  if (it == table.end() || !is_granted(name, app.manifest().window.label)) {
    reply(std::unexpected(fmt::format("The page may not call the shell service {}", name)));
    return;
  }
  Call call{app, bridge, std::string(name), args};
  it->second(call, std::move(reply));
}

}  // namespace shotharbor::shell
