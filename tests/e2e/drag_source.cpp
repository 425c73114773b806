// A separate GTK program offering one file for dragging, as a file manager would:
//   tallowmere-drag-source FILE
// Its 200 x 200 window sits at (1500, 100); it prints "ready" once the window is
// mapped and "dragged" when the file has been handed over.
#include <cstdio>

#include <gtk/gtk.h>

namespace {

gchar* file_uri = nullptr;

void data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {file_uri, nullptr};
  gtk_selection_data_set_uris(data, uris);
  std::printf("dragged\n");
  std::fflush(stdout);
}

gboolean mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  file_uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (!file_uri) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  GtkWidget* box = gtk_event_box_new();
  gtk_widget_set_size_request(box, 200, 200);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(data_get), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_move(GTK_WINDOW(window), 1500, 100);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(file_uri);
  return 0;
}
