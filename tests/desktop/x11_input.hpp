// X11 for the desktop tests, kept out of the test sources (Xlib's macros clash with
// GoogleTest's names).
#pragma once

#include <gtk/gtk.h>

namespace desktop_test {

unsigned long x_window_id(GtkWidget* window);
unsigned long x_input_focus();
// A left click at a root position through XTest.
void x_click(int x, int y);

}  // namespace desktop_test
