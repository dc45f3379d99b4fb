#pragma once

// The answer a window manager owes a program that asked to move or resize a shown window. The toolkit stops drawing
// a window from such a request until a ConfigureNotify answers it; a manager that carries the request out sends a
// real one, and one that refuses it must send a synthetic one with the unchanged geometry. Some send nothing (sway
// for its tiled XWayland windows), which left the window black or stale until something else configured it. The
// window therefore answers itself with its own geometry shortly after each request.

#include <gtk/gtk.h>

namespace pontra::ui {

// Call right after asking for a new position or size of `window`. Main thread; nothing for a window not shown or
// not on X11.
void expect_configure(GtkWindow* window);

}  // namespace pontra::ui
