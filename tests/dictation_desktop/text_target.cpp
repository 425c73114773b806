// A separate GTK program holding one focused text entry, for the dictation tests.
// It prints "ready" once its window is active, "changed <monotonic ns> <text>" at
// every change of the entry, and answers "text" on standard input with
// "text <current text>".
#include <cstdio>
#include <ctime>
#include <string>

#include <gtk/gtk.h>

namespace {

// All callbacks run on the one GTK main loop, so they share the entry pointer and the announced
// flag without locks, and their output lines never mix. main creates the entry and connects its
// signals before showing the window, so the first activation can't be missed. A short timer then
// runs focus_window, while on_stdin serves requests until standard input closes.
long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

GtkWidget* entry = nullptr;
bool announced = false;

void on_changed(GtkEditable*, gpointer) {
  std::printf("changed %lld %s\n", monotonic_ns(), gtk_entry_get_text(GTK_ENTRY(entry)));
  // Standard output to a pipe is block buffered, so without this flush the reader would get the
  // line late.
  std::fflush(stdout);
}

void on_active(GObject* window, GParamSpec*, gpointer) {
  // The property also notifies when the window loses focus, so its value is checked, and the flag
  // keeps later activations silent.
  if (announced || !gtk_window_is_active(GTK_WINDOW(window))) return;
  announced = true;
  std::printf("ready\n");
  std::fflush(stdout);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string command = line ? line : "";
  g_free(line);
  // The line is read with its terminator, so the newline is part of the comparison.
  if (command == "text\n") {
    std::printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
    std::fflush(stdout);
  }
  return G_SOURCE_CONTINUE;
}

gboolean focus_window(gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
  // The GDK window exists only once the widget is realized, which main's show_all has done before
  // the timer fires.
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(window)), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(entry);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Dictation target");
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 80);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(100, focus_window, window);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  return 0;
}
