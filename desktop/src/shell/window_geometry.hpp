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

// The window's size as last asked for, which a resize not yet carried out by
// the display already counts in; the size GTK reports when none was asked
// (or while maximized). Places worked out from it hold once the resize lands.
void window_size(GtkWindow* window, int* width, int* height);

// What stays in place when the window changes size: its top-left corner, or
// (for the guide, presented in the middle) the middle of its monitor.
enum class ResizeAnchor { TopLeft, Centre };

// Gives the window a new size. It grows right and down from where it stands
// (or is centred on its monitor), then moves left and up as far as needed to
// stay wholly on its monitor.
void resize_on_monitor(GtkWindow* window, int width, int height, ResizeAnchor anchor = ResizeAnchor::TopLeft);

}  // namespace shotharbor::shell
