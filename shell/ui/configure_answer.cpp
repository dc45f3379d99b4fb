#include "shell/ui/configure_answer.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>

namespace pontra::ui {
namespace {

// The toolkit sends its request at the next layout of the window, within a frame or two of the call; a main loop
// held up meanwhile delays it, so the window answers twice. The toolkit counts answers against its requests and
// takes an answer with the unchanged geometry as a refusal, so a second one, or one after the manager's own,
// changes nothing.
constexpr guint kAnswerAfterMs[] = {300, 1000};

void answer_with_own_geometry(GtkWidget* widget) {
  GdkWindow* g = gtk_widget_get_window(widget);
  if (!g || !GDK_IS_X11_WINDOW(g)) return;
  const int scale = std::max(1, gdk_window_get_scale_factor(g));
  int x = 0, y = 0;
  gdk_window_get_origin(g, &x, &y);
  Display* display = GDK_WINDOW_XDISPLAY(g);
  const Window id = GDK_WINDOW_XID(g);
  XEvent ev{};
  ev.xconfigure.type = ConfigureNotify;
  ev.xconfigure.display = display;
  ev.xconfigure.event = id;
  ev.xconfigure.window = id;
  ev.xconfigure.x = x * scale;  // root coordinates, as a manager's synthetic answer gives them
  ev.xconfigure.y = y * scale;
  ev.xconfigure.width = gdk_window_get_width(g) * scale;
  ev.xconfigure.height = gdk_window_get_height(g) * scale;
  ev.xconfigure.border_width = 0;
  ev.xconfigure.above = None;
  ev.xconfigure.override_redirect = False;
  XSendEvent(display, id, False, StructureNotifyMask, &ev);
  XFlush(display);
}

gboolean answer(gpointer data) {
  auto* w = static_cast<GtkWidget*>(data);
  if (gtk_widget_get_mapped(w) && !gtk_widget_in_destruction(w)) answer_with_own_geometry(w);
  return G_SOURCE_REMOVE;
}

}  // namespace

void expect_configure(GtkWindow* window) {
  GtkWidget* w = GTK_WIDGET(window);
  if (!gtk_widget_get_mapped(w)) return;  // a window not shown yet takes its geometry with its mapping
  GdkWindow* g = gtk_widget_get_window(w);
  if (!g || !GDK_IS_X11_WINDOW(g)) return;
  for (const guint ms : kAnswerAfterMs) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, answer, g_object_ref(w), g_object_unref);
  }
}

}  // namespace pontra::ui
