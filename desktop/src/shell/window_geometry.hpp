#pragma once
// Moving and sizing the window `main` so that it lands where it was asked to
// and stays wholly on its monitor.

#include <gtk/gtk.h>

namespace shotharbor::shell {

// The display's primary monitor or, without RandR's primary output (a bare X
// server), its first one; nothing on a display without monitors.
GdkMonitor* primary_monitor(GdkDisplay* display);

// Moves the window's top-left corner to (x, y), logical points in desktop
// coordinates, shown or hidden.
void move_window(GtkWindow* window, int x, int y);

// What stays in place when the window changes size.
enum class ResizeAnchor { TopLeft, Centre };

// Gives the window a new size. It grows right and down from where it stands
// (or evenly about its centre), then moves left and up as far as needed to
// stay wholly on its monitor.
void resize_on_monitor(GtkWindow* window, int width, int height, ResizeAnchor anchor = ResizeAnchor::TopLeft);

}  // namespace shotharbor::shell
