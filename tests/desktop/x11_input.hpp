// X11 for the desktop tests, kept out of the test sources (Xlib's macros clash with
// GoogleTest's names).
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace desktop_test {

unsigned long x_window_id(GtkWidget* window);
unsigned long x_input_focus();
// A left click at a root position through XTest.
void x_click(int x, int y);
// Pointer motion and the left button, one step at a time.
void x_move(int x, int y);
void x_button(bool pressed);

// Alt with `key` (a keysym name such as "d") pressed or released through XTest.
void x_alt_key(const char* key, bool pressed);
// Whether another client holds Alt with `key` on the root window: a grab tried from a
// connection of its own is refused.
bool x_alt_key_taken(const char* key);
// Another X client's grab of Alt with `key` on the root window, held while it lives.
class HeldAltKey {
 public:
  explicit HeldAltKey(const char* key);
  ~HeldAltKey();
  HeldAltKey(const HeldAltKey&) = delete;
  HeldAltKey& operator=(const HeldAltKey&) = delete;
  bool ok() const { return held_; }

 private:
  void* display_ = nullptr;
  unsigned keycode_ = 0;
  bool held_ = false;
};

// Whether a top-level window with this WM_WINDOW_ROLE exists and is mapped.
struct TopWindow {
  bool exists = false;
  bool mapped = false;
};
TopWindow x_window_with_role(const char* role);

// The window's _NET_WM_ICON as the window manager reads it: width, height, then one
// ARGB value per pixel, for each icon in turn (empty when it has none).
std::vector<unsigned long> x_net_wm_icon(GtkWidget* window);

}  // namespace desktop_test
