// A GTK 3 window with a plain entry and a password entry, for tests of the accessibility focus listener. It prints
// "ready X Y W H" (the password entry's rectangle on the root window) once shown, then moves the keyboard focus to
// the entry named by each line on its standard input ("plain" or "password"); with no window manager the window
// takes the input focus itself.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_plain = nullptr;
GtkWidget* g_password = nullptr;

void focus(GtkWidget* entry) {
  gdk_window_focus(gtk_widget_get_window(g_window), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(entry);
}

gboolean on_line(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  if (std::strncmp(line, "password", 8) == 0) focus(g_password);
  if (std::strncmp(line, "plain", 5) == 0) focus(g_plain);
  g_free(line);
  return TRUE;
}

gboolean report(gpointer) {
  GtkAllocation a;
  gtk_widget_get_allocation(g_password, &a);
  int ox = 0, oy = 0, wx = 0, wy = 0;
  gdk_window_get_origin(gtk_widget_get_window(g_window), &ox, &oy);
  gtk_widget_translate_coordinates(g_password, g_window, 0, 0, &wx, &wy);
  std::printf("ready %d %d %d %d\n", ox + wx, oy + wy, a.width, a.height);
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(g_window), 100, 80);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  g_plain = gtk_entry_new();
  g_password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_password), FALSE);
  gtk_box_pack_start(GTK_BOX(box), g_plain, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), g_password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_window), box);
  gtk_widget_show_all(g_window);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_line, nullptr);
  g_timeout_add(300, report, nullptr);
  gtk_main();
  return 0;
}
