// Test helper: a GTK window of another process with a focused entry. Once it holds the
// keyboard focus it writes its X window id to the file named by its argument, then
// runs until killed.
#include <cstdio>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {
const char* g_ready_file = nullptr;

gboolean focused(GtkWidget* window, GdkEvent*, gpointer) {
  if (!g_ready_file) return FALSE;
  if (FILE* out = std::fopen(g_ready_file, "w")) {
    std::fprintf(out, "%lu\n", GDK_WINDOW_XID(gtk_widget_get_window(window)));
    std::fclose(out);
  }
  g_ready_file = nullptr;
  return FALSE;
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) return 2;
  g_ready_file = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "focus holder");
  gtk_window_move(GTK_WINDOW(window), 1200, 700);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(focused), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
