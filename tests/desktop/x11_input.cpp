#include "desktop/x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace desktop_test {
namespace {
Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
}  // namespace

unsigned long x_window_id(GtkWidget* window) { return GDK_WINDOW_XID(gtk_widget_get_window(window)); }

unsigned long x_input_focus() {
  XSync(display(), False);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display(), &focus, &revert);
  return focus;
}

void x_click(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display(), 1, False, CurrentTime);
  XFlush(display());
}

}  // namespace desktop_test
