#pragma once
// Files dragged over the webview reach the page as the shell's drag-and-drop
// events with their local paths, instead of WebKit's own handling.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace shotharbor::shell {

class Application;

inline constexpr const char* DRAG_ENTER_EVENT = "webview:drag-enter";
inline constexpr const char* DRAG_OVER_EVENT = "webview:drag-over";
inline constexpr const char* DRAG_DROP_EVENT = "webview:drag-drop";
inline constexpr const char* DRAG_LEAVE_EVENT = "webview:drag-leave";

void attach_file_drop(Application& app, GtkWidget* web_view);

// Local paths of a text/uri-list: file URIs only, in order.
std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris);

nlohmann::ordered_json drop_position(double x, double y);

}  // namespace shotharbor::shell
