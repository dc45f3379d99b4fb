#pragma once

// The toolkit's file chooser window that is open in this process, for tests that answer it as a person would.

#include <gtk/gtk.h>

namespace pontra::test {

// The visible file chooser window, when there is one.
inline GtkWindow* open_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

}  // namespace pontra::test
