/*
 * Drives and inspects the X server for the desktop tests: fakes key and pointer input through
 * XTest, probes Alt key grabs, and reads focus, icons and top-level windows by role. Input and
 * queries go through GDK's own display connection, while the grab probes open a separate one,
 * because a grab belongs to the client that made it. XTest requests are queued, so the input
 * functions end with XSync or XFlush to send them.
 */
#include "desktop/x11_input.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace desktop_test {
namespace {
Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Set while a grab of our own connections is tried: BadAccess means another client has it.
bool refused = false;
// Other errors are swallowed too while this is installed, where Xlib's default handler would end
// the process.
int note_refusal(Display*, XErrorEvent* event) {
  if (event->error_code == BadAccess) refused = true;
  return 0;
}

// Grabs Alt with `key` from `x`; false when another client holds it.
bool grab_alt_key(Display* x, unsigned keycode) {
  // Errors from earlier requests reach the previous handler here, so they can't be counted as a
  // refusal of this grab.
  XSync(x, False);
  refused = false;
  auto* previous = XSetErrorHandler(note_refusal);
  XGrabKey(x, static_cast<int>(keycode), Mod1Mask, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  // XGrabKey gets no reply, so a BadAccess shows up only after this round trip, which must finish
  // before the handler is put back.
  XSync(x, False);
  XSetErrorHandler(previous);
  return !refused;
}

unsigned keycode_of(Display* x, const char* key) { return XKeysymToKeycode(x, XStringToKeysym(key)); }
}  // namespace

void x_alt_key(const char* key, bool pressed) {
  Display* x = display();
  // Alt goes down before the key and comes up after it, so the key's press and release both carry
  // the Alt modifier.
  if (pressed) XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Alt_L), True, CurrentTime);
  XTestFakeKeyEvent(x, keycode_of(x, key), pressed ? True : False, CurrentTime);
  if (!pressed) XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Alt_L), False, CurrentTime);
  XSync(x, False);
}

bool x_alt_key_taken(const char* key) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const unsigned keycode = keycode_of(x, key);
  const bool taken = !grab_alt_key(x, keycode);
  XCloseDisplay(x);  // lets go of a grab that succeeded
  return taken;
}

HeldAltKey::HeldAltKey(const char* key) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return;
  display_ = x;
  keycode_ = keycode_of(x, key);
  // The connection stays open even if the grab is refused; with no connection at all, held_ stays
  // false.
  held_ = grab_alt_key(x, keycode_);
}

HeldAltKey::~HeldAltKey() {
  // Closing the connection makes the server drop its grab.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

TopWindow find_window_with_role(Display* x, const char* role);

unsigned long x_window_id(GtkWidget* window) { return GDK_WINDOW_XID(gtk_widget_get_window(window)); }

unsigned long x_input_focus() {
  XSync(display(), False);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display(), &focus, &revert);
  return focus;
}

void x_click(int x, int y) {
  // Screen -1 means the screen the pointer is already on.
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display(), 1, False, CurrentTime);
  XFlush(display());
}

void x_move(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XFlush(display());
}

std::vector<unsigned long> x_net_wm_icon(GtkWidget* window) {
  XSync(display(), False);
  std::vector<unsigned long> values;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 1,048,576 values are read; one 16x16 icon takes 2 +
  // 256 = 258.
  if (XGetWindowProperty(display(), x_window_id(window), XInternAtom(display(), "_NET_WM_ICON", False), 0, 1L << 20,
                         False, XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
      data && format == 32) {
    // Xlib hands 32-bit items as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    // Where long has 64 bits, an opaque black pixel can arrive sign-extended as
    // 0xffffffffff000000; the mask brings it back to 0xff000000.
    for (unsigned long i = 0; i < count; ++i) values.push_back(items[i] & 0xffffffffUL);
  }
  if (data) XFree(data);
  return values;
}

void x_button(bool pressed) {
  XTestFakeButtonEvent(display(), 1, pressed ? True : False, CurrentTime);
  XFlush(display());
}

TopWindow x_window_with_role(const char* role) {
  Display* x = display();
  // Another program's windows come and go while they are walked: a window gone between
  // the listing and its reads must not abort the test through GDK's error handler.
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  const TopWindow found = find_window_with_role(x, role);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return found;
}

TopWindow find_window_with_role(Display* x, const char* role) {
  XSync(x, False);
  TopWindow found;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  const Atom role_atom = XInternAtom(x, "WM_WINDOW_ROLE", False);
  for (unsigned int i = 0; i < count; ++i) {
    XTextProperty text;
    // Zero means the window has no role or has already gone, so it is passed over.
    if (!XGetTextProperty(x, children[i], &text, role_atom)) continue;
    const bool match = text.value && std::string(reinterpret_cast<const char*>(text.value)) == role;
    if (text.value) XFree(text.value);
    if (!match) continue;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, children[i], &attributes)) {
      found.exists = true;
      // Several windows may share the role: one unmapped and one viewable give exists and mapped
      // both true, in either order.
      found.mapped = found.mapped || attributes.map_state == IsViewable;
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace desktop_test
