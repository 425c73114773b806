// The global shortcut as a passive key grab on the X11 root window, read through
// GDK's event filter so that its callbacks arrive on the main thread.
#include <map>
#include <string>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "platform/desktop/dictation_services.hpp"

namespace platform::desktop {
namespace {

using shortcut::Accelerator;
using shortcut::KeyState;

// Turns a shortcut text into key grabs on the root window and turns the resulting key events back
// into handler calls. register_shortcut parses the text, finds its keycode, asks the server for
// the grabs and stores a Grab under the canonical text, so two spellings of one shortcut share an
// entry. One GDK filter serves the whole object: it passes key events to handle(), which searches
// grabs_ by keycode and modifiers. The pressed flag in each Grab ties a release to its press and
// hides auto-repeat.
constexpr unsigned int kShortcutMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// The grab must hold whatever Caps Lock and Num Lock are set to.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned int x11_mask(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & shortcut::Ctrl) mask |= ControlMask;
  if (modifiers & shortcut::Alt) mask |= Mod1Mask;
  if (modifiers & shortcut::Shift) mask |= ShiftMask;
  if (modifiers & shortcut::Super) mask |= Mod4Mask;
  return mask;
}

// Names are looked up first, because the fallback reads just the first character: without the
// table "space" would become the key s.
KeySym keysym_for(const std::string& key) {
  static const std::map<std::string, KeySym, std::less<>> named{
      {"space", XK_space},  {"backspace", XK_BackSpace}, {"delete", XK_Delete},  {"enter", XK_Return},
      {"tab", XK_Tab},      {"arrowup", XK_Up},          {"arrowdown", XK_Down}, {"arrowleft", XK_Left},
      {"arrowright", XK_Right}};
  if (auto found = named.find(key); found != named.end()) return found->second;
  // One character: its keysym (Latin-1 keysyms equal their code points).
  return static_cast<KeySym>(gdk_unicode_to_keyval(g_utf8_get_char(key.c_str())));
}

class X11Shortcuts final : public shortcut::GlobalShortcuts {
 public:
  // The filter holds a raw pointer to this object, so it must be removed before the object is
  // gone.
  ~X11Shortcuts() override {
    for (auto& [text, grab] : grabs_) ungrab(grab);
    if (filter_installed_) gdk_window_remove_filter(nullptr, &X11Shortcuts::filter, this);
  }

  std::expected<void, std::string> register_shortcut(std::string_view text, shortcut::Handler handler) override {
    auto parsed = shortcut::parse_accelerator(text);
    if (!parsed) return std::unexpected(parsed.error());
    const auto canonical = shortcut::to_string(*parsed);
    if (auto existing = grabs_.find(canonical); existing != grabs_.end()) {
      // Only the handler changes. The grabs stay, and so does pressed, so a key held during the
      // swap reports its release to the new handler.
      existing->second.handler = std::move(handler);
      return {};
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::unexpected(std::string("no display is open"));
    if (!GDK_IS_X11_DISPLAY(display)) {
      return std::unexpected(std::string("global shortcuts need an X11 session, and this session is not one"));
    }
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const KeySym keysym = keysym_for(parsed->key);
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay, keysym);
    // Keycode 0 must stop here: XGrabKey reads 0 as AnyKey and would grab every key with these
    // modifiers.
    if (keycode == 0) return std::unexpected(fmt::format("the key of {} is not on this keyboard", canonical));

    Grab grab{display, keycode, x11_mask(parsed->modifiers), std::move(handler)};
    // Grab errors arrive asynchronously, and without the trap GDK's X error handler would end the
    // program.
    gdk_x11_display_error_trap_push(display);
    // For ctrl+d the mask is 4, so the grabs use 4, 6 (Caps Lock), 20 (Num Lock) and 22 (both).
    for (unsigned int variant : kLockVariants) {
      // With owner_events False the events are reported on the root window, which handle() insists
      // on.
      XGrabKey(xdisplay, keycode, grab.mask | variant, DefaultRootWindow(xdisplay), False, GrabModeAsync,
               GrabModeAsync);
    }
    // Pops after a round trip, so a refusal of any of the four grabs is seen here.
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
      // Some of the variants may have been granted before one was refused, so the whole set is
      // given back.
      ungrab(grab);
      if (error == BadAccess) return std::unexpected(fmt::format("{} is already taken by another program", canonical));
      return std::unexpected(fmt::format("the X server refused to grab {} (error {})", canonical, error));
    }
    if (!filter_installed_) {
      // A null window makes the filter see events of all windows. It is added once and stays until
      // the destructor, even when grabs_ becomes empty.
      gdk_window_add_filter(nullptr, &X11Shortcuts::filter, this);
      // A held key then repeats its press without releases in between.
      XkbSetDetectableAutoRepeat(xdisplay, True, nullptr);
      filter_installed_ = true;
    }
    grabs_.emplace(canonical, std::move(grab));
    return {};
  }

  std::expected<void, std::string> unregister(std::string_view text) override {
    auto parsed = shortcut::parse_accelerator(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto found = grabs_.find(shortcut::to_string(*parsed));
    if (found == grabs_.end()) return std::unexpected(fmt::format("shortcut {} is not registered", text));
    // Ungrabbing reads the entry, so it comes before the erase. Erasing a shortcut whose key is
    // down also drops its pressed flag, and no Released call follows.
    ungrab(found->second);
    grabs_.erase(found);
    return {};
  }

 private:
  struct Grab {
    GdkDisplay* display = nullptr;
    KeyCode keycode = 0;
    unsigned int mask = 0;
    shortcut::Handler handler;
    // True from the first press until the release.
    bool pressed = false;
  };

  static void ungrab(const Grab& grab) {
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(grab.display);
    gdk_x11_display_error_trap_push(grab.display);
    for (unsigned int variant : kLockVariants) {
      XUngrabKey(xdisplay, grab.keycode, grab.mask | variant, DefaultRootWindow(xdisplay));
    }
    // Errors are ignored because this also runs after a partly refused registration.
    gdk_x11_display_error_trap_pop_ignored(grab.display);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // A handled key is removed so that GDK doesn't process it further; other keys go on as usual.
    return static_cast<X11Shortcuts*>(data)->handle(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  bool handle(const XKeyEvent& key) {
    if (key.window != DefaultRootWindow(key.display)) return false;
    // Several entries can share a keycode, such as ctrl+d and alt+d, so a mismatch moves on to the
    // next entry.
    for (auto& [text, grab] : grabs_) {
      if (grab.keycode != key.keycode) continue;
      if (key.type == KeyPress) {
        // Masking drops the lock bits: Ctrl+D with Num Lock on has state 20, which becomes 4 and
        // matches. An extra Shift gives 5 and doesn't.
        if ((key.state & kShortcutMask) != grab.mask) continue;
        if (grab.pressed) return true;  // auto-repeat of the held key
        grab.pressed = true;
        auto handler = grab.handler;  // the handler may change the registrations
        if (handler) handler(KeyState::Pressed);
        // Return without touching grab or the loop again: the handler may have erased this entry.
        return true;
      }
      // The modifiers may already be up when the key comes up.
      if (!grab.pressed) continue;
      grab.pressed = false;
      auto handler = grab.handler;
      if (handler) handler(KeyState::Released);
      return true;
    }
    return false;
  }

  std::map<std::string, Grab, std::less<>> grabs_;
  bool filter_installed_ = false;
};

}  // namespace

std::shared_ptr<shortcut::GlobalShortcuts> make_x11_shortcuts() { return std::make_shared<X11Shortcuts>(); }

}  // namespace platform::desktop
