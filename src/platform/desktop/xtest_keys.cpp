// Ctrl+V through the XTest extension, on a connection of its own.
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/desktop/dictation_services.hpp"

namespace platform::desktop {
namespace {

// Sends a paste keystroke to whichever window has the focus. Each paste() opens its own
// connection, checks for XTest and both keys, lifts the modifiers that are down, then types
// Ctrl+V. DisplayCloser lets the unique_ptr close the connection on every return path.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

class XTestKeys final : public keys::SyntheticKeys {
 public:
  std::expected<void, std::string> paste() override {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return std::unexpected(std::string("could not open the X display for synthetic keys"));
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
      return std::unexpected(std::string("the X server has no XTest extension"));
    }
    const KeyCode control = XKeysymToKeycode(display.get(), XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display.get(), XK_v);
    if (control == 0 || v == 0) return std::unexpected(std::string("the keyboard has no Control or V key"));

    // The user may still hold the dictation shortcut's modifiers (Alt of alt+d):
    // release them first, or the application would see Ctrl+Alt+V.
    char pressed[32] = {};
    // One bit per keycode: key 37 is bit 5 of byte 4.
    XQueryKeymap(display.get(), pressed);
    if (XModifierKeymap* modifiers = XGetModifierMapping(display.get())) {
      // The mapping has eight modifiers with max_keypermod slots each; unused slots hold 0 and are
      // skipped.
      for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
        const KeyCode key = modifiers->modifiermap[i];
        if (key != 0 && (pressed[key / 8] & (1 << (key % 8)))) XTestFakeKeyEvent(display.get(), key, False, 0);
      }
      XFreeModifiermap(modifiers);
    }
    // Control has to enclose both V events, or the application would receive a plain v.
    XTestFakeKeyEvent(display.get(), control, True, 0);
    XTestFakeKeyEvent(display.get(), v, True, 0);
    XTestFakeKeyEvent(display.get(), v, False, 0);
    XTestFakeKeyEvent(display.get(), control, False, 0);
    // Requests are buffered, so this sends them and waits until the server has processed them
    // before success is reported.
    XSync(display.get(), False);
    return {};
  }
};

}  // namespace

std::shared_ptr<keys::SyntheticKeys> make_xtest_keys() { return std::make_shared<XTestKeys>(); }

}  // namespace platform::desktop
