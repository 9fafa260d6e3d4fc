#include "shell/window_geometry.hpp"

#include "core/window_placement.hpp"

#include <cmath>

namespace shotharbor::shell {

namespace {

// The monitor the window is on (most of it), or the primary one while it has
// no place on the display yet.
GdkMonitor* window_monitor(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) return monitor;
  }
  return primary_monitor(display);
}

// Where the window stands as the display has it. GTK's own answer for a hidden
// window is the place it means to map it at, which a move made while it was
// shown leaves behind.
LogicalPosition window_origin(GtkWindow* window) {
  int x = 0;
  int y = 0;
  if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_root_origin(gdk_window, &x, &y);
  } else {
    gtk_window_get_position(window, &x, &y);
  }
  return {double(x), double(y)};
}

constexpr const char* ASKED_SIZE_KEY = "shotharbor-asked-size";

struct AskedSize {
  int width;
  int height;
};

}  // namespace

void window_size(GtkWindow* window, int* width, int* height) {
  // A mapped window reports the size the display last confirmed: right after
  // a resize that is still the old one, and a window centred on it would land
  // off centre once the new size arrives.
  const auto* asked = static_cast<const AskedSize*>(g_object_get_data(G_OBJECT(window), ASKED_SIZE_KEY));
  if (asked != nullptr && !gtk_window_is_maximized(window)) {
    *width = asked->width;
    *height = asked->height;
    return;
  }
  gtk_window_get_size(window, width, height);
}

namespace {

void remember_asked_size(GtkWindow* window, int width, int height) {
  g_object_set_data_full(G_OBJECT(window), ASKED_SIZE_KEY, new AskedSize{width, height},
                         [](gpointer data) { delete static_cast<AskedSize*>(data); });
}

}  // namespace

GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) return monitor;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void move_window(GtkWindow* window, int x, int y) {
  gtk_window_move(window, x, y);
  // A shown window moves at once. A hidden one GTK moves only when it maps
  // it, and only when the place differs from the last one GTK itself asked
  // for: a move made since while it was shown (a view's new size) is not
  // counted, so showing it again would leave it where that move put it.
  GtkWidget* widget = GTK_WIDGET(window);
  if (gtk_widget_get_realized(widget) && !gtk_widget_get_mapped(widget)) {
    gdk_window_move(gtk_widget_get_window(widget), x, y);
  }
}

void resize_on_monitor(GtkWindow* window, int width, int height, ResizeAnchor anchor) {
  gtk_window_resize(window, width, height);
  remember_asked_size(window, width, height);
  GdkMonitor* monitor = window_monitor(window);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const LogicalPosition origin = window_origin(window);
  // Centred from the monitor, not from where the window stands: that place
  // may still wait on an earlier move or resize, and its error would be kept.
  const LogicalPosition wanted =
      anchor == ResizeAnchor::Centre
          ? same_centre({double(area.x), double(area.y)}, {double(area.width), double(area.height)},
                        {double(width), double(height)})
          : origin;
  // GDK's monitor geometry is in the same logical points as the window.
  const LogicalPosition kept =
      keep_on_monitor(wanted, {double(width), double(height)},
                      MonitorGeometry{double(area.width), double(area.height), 1, double(area.x), double(area.y)});
  if (kept != origin) move_window(window, static_cast<int>(std::lround(kept.x)), static_cast<int>(std::lround(kept.y)));
}

}  // namespace shotharbor::shell
