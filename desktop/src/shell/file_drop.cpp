#include "shell/file_drop.hpp"

#include "shell/application.hpp"

#include <gtk/gtk.h>

namespace shotharbor::shell {

namespace {

// GTK asks for the dragged data separately from the motion, and emits a leave
// right before every drop; this keeps what one drag has told us so far.
struct DragState {
  Application* app = nullptr;
  bool requested = false;
  bool have_paths = false;
  bool dropping = false;
  std::vector<std::string> paths;
  nlohmann::ordered_json position = nullptr;
  guint pending_leave = 0;

  void reset() {
    requested = have_paths = dropping = false;
    paths.clear();
    position = nullptr;
  }
};

void request_paths(GtkWidget* widget, GdkDragContext* context, guint time, DragState* state) {
  state->requested = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

void cancel_pending_leave(DragState* state) {
  if (state->pending_leave != 0) {
    g_source_remove(state->pending_leave);
    state->pending_leave = 0;
  }
}

void finish_drop(GdkDragContext* context, guint time, DragState* state) {
  state->app->emit(DRAG_DROP_EVENT, {{"paths", state->paths}, {"position", state->position}});
  gtk_drag_finish(context, TRUE, FALSE, time);
  state->reset();
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<DragState*>(data);
  cancel_pending_leave(state);
  state->position = drop_position(x, y);
  if (!state->requested) {
    request_paths(widget, context, time, state);
  } else if (state->have_paths) {
    state->app->emit(DRAG_OVER_EVENT, {{"position", state->position}});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* state = static_cast<DragState*>(data);
  if (!state->requested) return;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = list; *uri != nullptr; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  state->paths = local_paths_from_uris(uris);
  state->position = drop_position(x, y);
  if (state->dropping) {
    finish_drop(context, time, state);
    return;
  }
  if (!state->have_paths) {
    state->have_paths = true;
    state->app->emit(DRAG_ENTER_EVENT, {{"paths", state->paths}, {"position", state->position}});
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<DragState*>(data);
  cancel_pending_leave(state);
  state->dropping = true;
  state->position = drop_position(x, y);
  if (state->have_paths) {
    finish_drop(context, time, state);
  } else {
    request_paths(widget, context, time, state);
  }
  return TRUE;
}

gboolean emit_leave(gpointer data) {
  auto* state = static_cast<DragState*>(data);
  state->pending_leave = 0;
  if (!state->dropping) {
    state->app->emit(DRAG_LEAVE_EVENT, nullptr);
    state->reset();
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* state = static_cast<DragState*>(data);
  // A drop follows its leave at once; only a leave with no drop behind it is
  // a real one.
  if (state->pending_leave == 0) state->pending_leave = g_idle_add(emit_leave, state);
}

void free_state(gpointer data, GClosure*) {
  auto* state = static_cast<DragState*>(data);
  cancel_pending_leave(state);
  delete state;
}

}  // namespace

std::vector<std::string> local_paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path == nullptr) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

nlohmann::ordered_json drop_position(double x, double y) { return {{"x", x}, {"y", y}}; }

void attach_file_drop(Application& app, GtkWidget* web_view) {
  auto* state = new DragState{.app = &app};
  g_signal_connect_data(web_view, "drag-motion", G_CALLBACK(on_drag_motion), state, free_state, GConnectFlags(0));
  g_signal_connect(web_view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
  g_signal_connect(web_view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(web_view, "drag-leave", G_CALLBACK(on_drag_leave), state);
}

}  // namespace shotharbor::shell
