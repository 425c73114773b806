// Key presses through the XTest extension, each call on an X connection of its own:
// Ctrl+V, typing a text through the current keyboard layout, and the window that has
// the keyboard focus.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

#include "common/utf8.hpp"
#include "platform/desktop/dictation_services.hpp"

namespace platform::desktop {
namespace {

// Between two typed characters: the server and the focused program take them in
// order, and a long text does not flood a program that reads its keys slowly.
constexpr auto kKeyPause = std::chrono::milliseconds(2);
// A key mapped for the purpose keeps its mapping this long after the last key that
// uses it: the program reads the new mapping only when it gets to the first such key
// in its queue, and by then the mapping must still be there.
constexpr auto kRemapHold = std::chrono::milliseconds(500);
// How far below a top-level window its client window is looked for.
constexpr int kClientSearchDepth = 4;

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::expected<DisplayPtr, std::string> open_display() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::unexpected(std::string("could not open the X display for synthetic keys"));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return std::unexpected(std::string("the X server has no XTest extension"));
  }
  return display;
}

// The user may still hold the dictation shortcut's modifiers (Alt of alt+d): they are
// released first, or the program would see Ctrl+Alt+V or Alt+letters.
void release_held_modifiers(Display* display) {
  char pressed[32] = {};
  XQueryKeymap(display, pressed);
  if (XModifierKeymap* modifiers = XGetModifierMapping(display)) {
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
      const KeyCode key = modifiers->modifiermap[i];
      if (key != 0 && (pressed[key / 8] & (1 << (key % 8)))) XTestFakeKeyEvent(display, key, False, 0);
    }
    XFreeModifiermap(modifiers);
  }
  XSync(display, False);
}

struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};

std::optional<std::vector<unsigned long>> cardinals(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 16, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
  if (type != XA_CARDINAL || format != 32 || count == 0) return std::nullopt;
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  return std::vector<unsigned long>(values, values + count);
}

bool has_class(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return true;
}

Window parent_of(Display* display, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  return parent;
}

// The window below `top` that carries WM_CLASS (a window manager's frame does not).
Window client_below(Display* display, Window top, int depth) {
  if (has_class(display, top)) return top;
  if (depth == 0) return 0;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, top, &root, &parent, &children, &count)) return 0;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  for (unsigned int i = count; i-- > 0;) {
    if (Window found = client_below(display, children[i], depth - 1)) return found;
  }
  return 0;
}

// The client window of the program that gets the keys sent to `focus`.
Window client_of(Display* display, Window focus) {
  const Window root = DefaultRootWindow(display);
  Window top = focus;
  for (Window at = focus; at != 0 && at != root;) {
    if (has_class(display, at)) return at;
    top = at;
    at = parent_of(display, at);
  }
  return client_below(display, top, kClientSearchDepth);
}

bool holds_pty_master(pid_t pid) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), error), end; !error && it != end;
       it.increment(error)) {
    const auto target = std::filesystem::read_symlink(it->path(), error);
    if (!error && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) return true;
    error.clear();
  }
  return false;
}

// Whether the window's program runs on this machine, so that its process id is ours.
bool runs_here(Display* display, Window window) {
  XTextProperty machine{};
  if (!XGetWMClientMachine(display, window, &machine) || machine.value == nullptr) return true;
  std::string name(reinterpret_cast<const char*>(machine.value), machine.nitems);
  XFree(machine.value);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return true;
  return name == host;
}

// Where each character of the current layout is: its key and whether Shift is held.
struct Stroke {
  KeyCode key = 0;
  bool shift = false;
};

struct XkbFree {
  void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};

// The shift level that `modifiers` select on a key of `type`.
int level_for(const XkbKeyTypeRec& type, unsigned int modifiers) {
  const unsigned int relevant = modifiers & type.mods.mask;
  for (int i = 0; i < type.map_count; ++i) {
    const auto& entry = type.map[i];
    if (entry.active && entry.mods.mask == relevant) return entry.level;
  }
  return 0;
}

class Layout {
 public:
  static std::expected<Layout, std::string> read(Display* display) {
    Layout layout;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
      return std::unexpected(std::string("the X server has no keyboard extension"));
    }
    std::unique_ptr<XkbDescRec, XkbFree> keyboard(
        XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
    if (!keyboard) return std::unexpected(std::string("could not read the keyboard layout"));
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    // Caps Lock changes the level of letters; the level that comes out is what counts.
    const unsigned int locked = state.locked_mods & LockMask;
    const int group = state.group;
    XkbDescPtr xkb = keyboard.get();
    // Unshifted keys first, so that a character reachable both ways is typed plainly.
    for (unsigned int shift : {0u, static_cast<unsigned int>(ShiftMask)}) {
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        const int groups = XkbKeyNumGroups(xkb, code);
        if (groups == 0) continue;
        const int key_group = group % groups;
        const XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, key_group);
        const int level = level_for(*type, shift | locked);
        if (level >= XkbKeyGroupWidth(xkb, code, key_group)) continue;
        const KeySym sym = XkbKeySymEntry(xkb, code, level, key_group);
        // Keypad keys send escape sequences to a terminal in its keypad mode.
        if (sym == NoSymbol || IsKeypadKey(sym)) continue;
        const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
        if (c < 0x20) continue;
        layout.strokes_.try_emplace(c, Stroke{static_cast<KeyCode>(code), shift != 0});
      }
    }
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const bool modifier = xkb->map->modmap && xkb->map->modmap[code] != 0;
      if (XkbKeyNumSyms(xkb, code) == 0 && !modifier) layout.spare_.push_back(static_cast<KeyCode>(code));
    }
    layout.shift_ = XKeysymToKeycode(display, XK_Shift_L);
    layout.caps_locked_ = locked != 0;
    return layout;
  }

  const Stroke* find(char32_t c) const {
    auto found = strokes_.find(c);
    return found == strokes_.end() ? nullptr : &found->second;
  }
  const std::vector<KeyCode>& spare() const { return spare_; }
  KeyCode shift() const { return shift_; }
  bool caps_locked() const { return caps_locked_; }

 private:
  std::map<char32_t, Stroke> strokes_;
  std::vector<KeyCode> spare_;
  KeyCode shift_ = 0;
  bool caps_locked_ = false;
};

// Spare keys mapped to characters the layout lacks, unmapped again when it ends.
class Remapped {
 public:
  explicit Remapped(Display* display) : display_(display) {}
  Remapped(const Remapped&) = delete;
  Remapped& operator=(const Remapped&) = delete;
  ~Remapped() { restore(); }

  // Maps `key` to `c` and says how to strike it for `c`. A letter gets its lower and
  // upper case, as a letter key has, so that Caps Lock works on it as the programs
  // expect: they turn what a key without them gives into upper case themselves.
  Stroke map(KeyCode key, char32_t c, bool caps_locked) {
    const KeySym sym = xkb_utf32_to_keysym(static_cast<uint32_t>(c));
    KeySym lower = sym, upper = sym;
    XConvertCase(sym, &lower, &upper);
    KeySym syms[2] = {lower, upper};
    bool shift = false;
    if (lower == upper) {
      syms[0] = syms[1] = sym;
    } else {
      shift = (sym == upper) != caps_locked;
    }
    XChangeKeyboardMapping(display_, key, 2, syms, 1);
    keys_.push_back(key);
    return Stroke{key, shift};
  }

  // Waits until the programs had the time to read the mapping, then removes it.
  void restore() {
    if (keys_.empty()) return;
    XSync(display_, False);
    std::this_thread::sleep_for(kRemapHold);
    for (KeyCode key : keys_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display_, key, 2, none, 1);
    }
    XSync(display_, False);
    keys_.clear();
  }

 private:
  Display* display_;
  std::vector<KeyCode> keys_;
};

void strike(Display* display, KeyCode key, KeyCode shift) {
  if (shift) XTestFakeKeyEvent(display, shift, True, 0);
  XTestFakeKeyEvent(display, key, True, 0);
  XTestFakeKeyEvent(display, key, False, 0);
  if (shift) XTestFakeKeyEvent(display, shift, False, 0);
  XSync(display, False);
  std::this_thread::sleep_for(kKeyPause);
}

class XTestKeys final : public keys::SyntheticKeys {
 public:
  std::expected<void, std::string> paste() override {
    auto display = open_display();
    if (!display) return std::unexpected(display.error());
    Display* d = display->get();
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    if (control == 0 || v == 0) return std::unexpected(std::string("the keyboard has no Control or V key"));
    release_held_modifiers(d);
    XTestFakeKeyEvent(d, control, True, 0);
    XTestFakeKeyEvent(d, v, True, 0);
    XTestFakeKeyEvent(d, v, False, 0);
    XTestFakeKeyEvent(d, control, False, 0);
    XSync(d, False);
    return {};
  }

  std::expected<keys::FocusedWindow, std::string> focused_window() override {
    auto display = open_display();
    if (!display) return std::unexpected(display.error());
    Display* d = display->get();
    const Window root = DefaultRootWindow(d);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None) return std::unexpected(std::string("no window has the keyboard focus"));
    if (focus == PointerRoot || focus == root) {
      // Keys go to the window under the pointer.
      Window pointer_root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(d, root, &pointer_root, &child, &x, &y, &wx, &wy, &mask) || child == None) {
        return std::unexpected(std::string("no window has the keyboard focus"));
      }
      focus = child;
    }
    keys::FocusedWindow out;
    const Window client = client_of(d, focus);
    if (client == 0) return out;
    XClassHint hint{};
    if (XGetClassHint(d, client, &hint)) {
      if (hint.res_name) out.instance = hint.res_name;
      if (hint.res_class) out.class_name = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (auto pid = cardinals(d, client, XInternAtom(d, "_NET_WM_PID", False)); pid && runs_here(d, client)) {
      out.holds_pty_master = holds_pty_master(static_cast<pid_t>(pid->front()));
    }
    return out;
  }

  std::expected<void, std::string> type_text(std::string_view text) override {
    auto display = open_display();
    if (!display) return std::unexpected(display.error());
    Display* d = display->get();
    auto layout = Layout::read(d);
    if (!layout) return std::unexpected(layout.error());
    release_held_modifiers(d);

    const std::u32string chars = common::utf8::decode(text);
    std::size_t at = 0;
    while (at < chars.size()) {
      // As far as the spare keys reach, map what the layout lacks, then type.
      std::map<char32_t, KeyCode> spare_for;
      std::size_t end = at;
      for (; end < chars.size(); ++end) {
        const char32_t c = chars[end];
        if (layout->find(c) || spare_for.contains(c)) continue;
        if (spare_for.size() == layout->spare().size()) break;
        spare_for.emplace(c, layout->spare()[spare_for.size()]);
      }
      if (end == at) {
        return std::unexpected(fmt::format("the keyboard has no key for U+{:04X} and no spare key to map it to",
                                           static_cast<std::uint32_t>(chars[at])));
      }
      Remapped remapped(d);
      std::map<char32_t, Stroke> mapped;
      for (const auto& [c, key] : spare_for) mapped.emplace(c, remapped.map(key, c, layout->caps_locked()));
      if (!mapped.empty()) XSync(d, False);
      for (; at < end; ++at) {
        const Stroke* stroke = layout->find(chars[at]);
        if (!stroke) stroke = &mapped.at(chars[at]);
        if (stroke->shift && layout->shift() == 0) return std::unexpected(std::string("the keyboard has no Shift key"));
        strike(d, stroke->key, stroke->shift ? layout->shift() : 0);
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<keys::SyntheticKeys> make_xtest_keys() { return std::make_shared<XTestKeys>(); }

}  // namespace platform::desktop
