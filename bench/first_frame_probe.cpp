// Watches the X screen for new top-level windows and says when each first shows
// something: for every window of at least 400x300 that maps, it prints
//   mapped WINDOW NS      when it is mapped
//   frame WINDOW NS       at its first drawing (the first damage)
//   content WINDOW NS     at the first drawing whose pixels are not all one colour
//   gone WINDOW NS        when it is unmapped or destroyed
// with NS the CLOCK_MONOTONIC time in nanoseconds. "ready" once it listens.
// A line "close WINDOW" on standard input asks that window to close as a window
// manager would (WM_DELETE_WINDOW). Ends at the end of its input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Watched {
  Damage damage = 0;
  bool framed = false;
  bool content = false;
};

// Whether the window's pixels, as on the screen now, hold more than one colour.
bool has_content(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long first = XGetPixel(image, 0, 0) & 0xffffff;
  bool varied = false;
  for (int y = 0; y < image->height && !varied; y += 2) {
    for (int x = 0; x < image->width; x += 2) {
      if ((XGetPixel(image, x, y) & 0xffffff) != first) {
        varied = true;
        break;
      }
    }
  }
  XDestroyImage(image);
  return varied;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "first_frame_probe: no X display\n");
    return 1;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "first_frame_probe: no DAMAGE extension\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  std::map<Window, Watched> watched;
  std::string input;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      const long long at = now_ns();
      if (event.type == MapNotify && event.xmap.event == root) {
        const Window window = event.xmap.window;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.width < 400 || attributes.height < 300) {
          continue;
        }
        auto& entry = watched[window];
        if (entry.damage) XDamageDestroy(display, entry.damage);
        entry = Watched{XDamageCreate(display, window, XDamageReportNonEmpty)};
        std::printf("mapped %lu %lld\n", window, at);
      } else if ((event.type == UnmapNotify && event.xunmap.event == root) ||
                 (event.type == DestroyNotify && event.xdestroywindow.event == root)) {
        const Window window = event.type == UnmapNotify ? event.xunmap.window : event.xdestroywindow.window;
        if (const auto it = watched.find(window); it != watched.end()) {
          if (event.type == UnmapNotify) XDamageDestroy(display, it->second.damage);
          watched.erase(it);
          std::printf("gone %lu %lld\n", window, at);
        }
      } else if (event.type == damage_event + XDamageNotify) {
        const auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&event);
        const auto it = watched.find(notify->drawable);
        if (it == watched.end()) continue;
        XDamageSubtract(display, it->second.damage, None, None);
        if (!it->second.framed) {
          it->second.framed = true;
          std::printf("frame %lu %lld\n", notify->drawable, at);
        }
        if (!it->second.content && has_content(display, notify->drawable)) {
          it->second.content = true;
          std::printf("content %lu %lld\n", notify->drawable, now_ns());
        }
      }
      std::fflush(stdout);
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) break;
      input.append(buffer, static_cast<std::size_t>(got));
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        const std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (line.rfind("close ", 0) != 0) continue;
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = std::strtoul(line.c_str() + 6, nullptr, 10);
        message.xclient.message_type = protocols;
        message.xclient.format = 32;
        message.xclient.data.l[0] = static_cast<long>(delete_window);
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, message.xclient.window, False, NoEventMask, &message);
        XFlush(display);
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
