// Dictation on a headless desktop (run through support/dictation-session.sh): XTest
// holds Alt+D, speech is played into the sound server's null sink that serves as the
// microphone, and the text lands in a separate GTK program's focused entry.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "hotkey/dictation_fixture.hpp"
#include "inject/inject.hpp"
#include "platform/desktop/dictation_services.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "common/log.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hotkey_test::TimelineShell;

// The transcript the tests expect. LatencyFigures also passes it to the model generator, so both
// engines have to give the same text.
constexpr const char* kSpoken = "go forward ten meters";
// Every wait on a condition; scaled by the build's slowness.
const auto kTimeout = test_support::scaled(30s);

// Runs `fn` on the thread of GTK's main loop and waits for it.
template <class F>
auto on_gtk(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  // The task lives on the heap and belongs to the main context, whose destroy callback deletes it.
  // The caller blocks on the future, so `fn` may capture the caller's locals by reference. An
  // exception thrown by `fn` comes out of result.get() here.
  auto* task = new std::packaged_task<R()>(std::forward<F>(fn));
  auto result = task->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(data))();
        // Must run once only: a second call of the same packaged_task would throw.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::packaged_task<R()>*>(data); });
  return result.get();
}

// Counts the calls that reach the real accessibility interface and keys.
class CountingAccessibility final : public platform::accessibility::Accessibility {
 public:
  explicit CountingAccessibility(std::shared_ptr<platform::accessibility::Accessibility> real) : real_(std::move(real)) {}
  bool is_trusted() override {
    ++calls;
    return real_->is_trusted();
  }
  bool request_trust() override {
    ++calls;
    return real_->request_trust();
  }
  std::expected<void, std::string> insert_at_focus(std::string_view text) override {
    ++calls;
    ++insertions;
    return real_->insert_at_focus(text);
  }
  std::expected<std::string, std::string> focused_role() override {
    ++calls;
    return real_->focused_role();
  }
  std::atomic<int> calls{0};
  std::atomic<int> insertions{0};

 private:
  std::shared_ptr<platform::accessibility::Accessibility> real_;
};

class CountingKeys final : public platform::keys::SyntheticKeys {
 public:
  explicit CountingKeys(std::shared_ptr<platform::keys::SyntheticKeys> real) : real_(std::move(real)) {}
  std::expected<void, std::string> paste() override {
    ++pastes;
    return real_->paste();
  }
  std::expected<platform::keys::FocusedWindow, std::string> focused_window() override {
    return real_->focused_window();
  }
  std::expected<void, std::string> type_text(std::string_view text) override {
    ++typings;
    return real_->type_text(text);
  }
  std::atomic<int> pastes{0};
  std::atomic<int> typings{0};

 private:
  std::shared_ptr<platform::keys::SyntheticKeys> real_;
};

// The separate program with the focused entry, and what it printed.
class TextTarget {
 public:
  static std::unique_ptr<TextTarget> start(bool accessible) {
    common::process::SpawnOptions options;
    options.stdin_mode = common::process::Stream::Pipe;
    options.stderr_mode = common::process::Stream::Inherit;
    // Keeps GTK's accessibility bridge from loading in the child, so its entry never appears on
    // the accessibility bus.
    if (!accessible) options.extra_env.push_back("NO_AT_BRIDGE=1");
    auto child = common::process::Child::spawn({(test_support::bin_dir() / "dictation-text-target").string()}, options);
    if (!child) return nullptr;
    return std::unique_ptr<TextTarget>(new TextTarget(std::move(*child)));
  }
  ~TextTarget() {
    // Closing stdin gives the program the chance to end by itself; after five seconds it is
    // killed. Once it is gone its stdout reaches end of file, the reader leaves its loop and the
    // join returns. The join has to come before the members go, since the thread uses the mutex,
    // the condition and the lines.
    child_.close_stdin();
    if (!child_.wait_for(5s)) child_.kill();
    if (reader_.joinable()) reader_.join();
  }

  // Waits for a line that starts with `prefix` after the first `skip` such lines.
  std::optional<std::string> wait_line(std::string_view prefix, std::size_t skip = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, kTimeout, [&] {
      std::size_t seen = 0;
      for (const auto& line : lines_) {
        // `seen` rises only for lines with the prefix. With skip = 2 the first two matches are
        // passed over and the third is returned. Each wake scans from the start, so a line that
        // came before the call is found as well.
        if (line.starts_with(prefix) && seen++ == skip) {
          found = line;
          return true;
        }
      }
      // No more lines can come after the output ends, so the wait stops at once with an empty
      // result instead of running to the timeout.
      return ended_;
    });
    return found;
  }
  // The entry's text as the program reports it now.
  std::optional<std::string> text() {
    // Replies stay in lines_, so the earlier ones are counted before the command is sent. After
    // two earlier replies `asked` is 2, and wait_line returns the third. An empty entry gives the
    // bare line "text ", whose substr(5) is an empty string.
    const auto asked = count("text ");
    const std::string command = "text\n";
    if (!common::files::write_fd(child_.stdin_fd(), command)) return std::nullopt;
    auto line = wait_line("text ", asked);
    if (!line) return std::nullopt;
    return line->substr(5);
  }
  // The first change that made the entry hold `text`: when it happened.
  std::optional<Clock::time_point> changed_to(std::string_view text) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    changed_.wait_for(lock, kTimeout, [&] {
      for (const auto& line : lines_) {
        // "changed <ns> <text>"
        auto space = line.find(' ', 8);
        // For "changed 123 go" the search from index 8 finds the space at 11, so the stamp is the
        // three characters from 8 and the text starts at 12. On a line shorter than that, find
        // returns npos and the line is skipped.
        if (!line.starts_with("changed ") || space == std::string::npos) continue;
        if (std::string_view(line).substr(space + 1) == text) {
          // The stamp is taken as nanoseconds of the steady clock. LatencyFigures subtracts a time
          // of this process from it, so the target program must stamp its lines with the same
          // clock.
          at = Clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(8, space - 8))));
          return true;
        }
      }
      return ended_;
    });
    return at;
  }

 private:
  explicit TextTarget(common::process::Child child) : child_(std::move(child)) {
    // Started in the constructor's body because the thread uses mutex_, changed_ and lines_, which
    // are declared after reader_ and would not exist yet in the initialiser list. The thread keeps
    // `this`, so the object must stay at one address; start() hands it out in a unique_ptr.
    reader_ = std::thread([this] {
      common::process::LineSplitter lines([this](std::string_view line) {
        {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        }
        changed_.notify_all();
      });
      char buffer[4096];
      for (;;) {
        // A read can end in the middle of a line, so the chunks go through the splitter. End of
        // file and a read error both end the loop.
        auto n = ::read(child_.stdout_fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      // Comes before ended_ is set, so that a last line without a newline can still reach lines_
      // before the waiters are told to give up.
      lines.finish();
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      changed_.notify_all();
    });
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  common::process::Child child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// A top-level window's title as its program set it (_NET_WM_NAME, else WM_NAME).
std::string window_title(Display* display, Window window) {
  for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 4096, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      std::string title(reinterpret_cast<const char*>(data), format == 8 ? count : 0);
      XFree(data);
      if (!title.empty()) return title;
    }
  }
  return {};
}

// The viewable top-level window whose title starts with `prefix`.
Window find_window(Display* display, std::string_view prefix) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    if (window_title(display, children[i]).starts_with(prefix) &&
        XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// Gives `window` the keyboard focus (there is no window manager to do it) and waits
// until it has it.
bool give_focus(Display* display, Window window, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == window) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A terminal emulator from the system's packages running a shell `read` that writes
// the line it got to a file: the window is found by its title and given the focus.
class TerminalTarget {
 public:
  struct Kind {
    const char* program;
    // The arguments before the title, between the title and the command.
    std::vector<std::string> before_title;
    std::vector<std::string> before_command;
    const char* wm_class;
  };
  static const Kind& named(std::string_view program) {
    static const std::vector<Kind> kinds{
        {"xterm", {"-u8", "-T"}, {"-e"}, "XTerm"},
        {"lxterminal", {"--no-remote", "-t"}, {"-e"}, "Lxterminal"},
    };
    return *std::ranges::find_if(kinds, [&](const Kind& kind) { return program == kind.program; });
  }

  static std::unique_ptr<TerminalTarget> start(const Kind& kind) {
    static int serial = 0;
    const auto name = fmt::format("{}-{}", kind.program, ++serial);
    const auto dir = test_support::test_root() / "terminals";
    std::filesystem::create_directories(dir);
    const auto script = dir / "read-line.sh";
    test_support::write_text(script,
                             "printf 'ready\\n' > \"$1.ready\"\n"
                             "IFS= read -r line\n"
                             "printf '%s\\n' \"$line\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
    std::vector<std::string> argv{kind.program};
    argv.insert(argv.end(), kind.before_title.begin(), kind.before_title.end());
    argv.push_back(name);
    argv.insert(argv.end(), kind.before_command.begin(), kind.before_command.end());
    const auto out = dir / name;
    argv.insert(argv.end(), {"sh", script.string(), out.string()});
    common::process::SpawnOptions options;
    options.stdout_mode = common::process::Stream::Null;
    options.stderr_mode = common::process::Stream::Null;
    options.extra_env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    auto child = common::process::Child::spawn(argv, options);
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    return std::unique_ptr<TerminalTarget>(new TerminalTarget(std::move(*child), name, out));
  }
  ~TerminalTarget() {
    if (display_) XCloseDisplay(display_);
    child_.terminate();
  }

  // Waits for the shell to be ready and the window to be mapped, then focuses it.
  bool focus() {
    if (!display_) return false;
    const auto deadline = Clock::now() + kTimeout;
    Window window = 0;
    while (Clock::now() < deadline) {
      window = find_window(display_, title_);
      if (window != 0 && std::filesystem::exists(out_.string() + ".ready")) break;
      std::this_thread::sleep_for(20ms);
    }
    return window != 0 && give_focus(display_, window, deadline) && std::filesystem::exists(out_.string() + ".ready");
  }
  // The line the shell read, once it has read one.
  std::optional<std::string> line() const {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      if (std::filesystem::exists(out_)) {
        std::ifstream in(out_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  TerminalTarget(common::process::Child child, std::string title, std::filesystem::path out)
      : child_(std::move(child)), title_(std::move(title)), out_(std::move(out)), display_(XOpenDisplay(nullptr)) {}

  common::process::Child child_;
  std::string title_;
  std::filesystem::path out_;
  Display* display_;
};

// Debian's Chromium showing a focused textarea; the page's title follows the text.
class ChromiumTarget {
 public:
  static std::unique_ptr<ChromiumTarget> start() {
    const auto profile = test_support::test_root() / "chromium-profile";
    common::process::SpawnOptions options;
    options.stdout_mode = common::process::Stream::Null;
    options.stderr_mode = common::process::Stream::Null;
    options.new_process_group = true;
    auto child = common::process::Child::spawn(
        {"chromium", "--no-sandbox", "--user-data-dir=" + profile.string(), "--no-first-run",
         "--no-default-browser-check", "--disable-gpu", "--ozone-platform=x11", "--password-store=basic",
         "--app=data:text/html,<title>dictation-page</title>"
         "<textarea autofocus oninput=\"document.title='text:'.concat(this.value)\"></textarea>"},
        options);
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    return std::unique_ptr<ChromiumTarget>(new ChromiumTarget(std::move(*child)));
  }
  ~ChromiumTarget() {
    if (display_) XCloseDisplay(display_);
    // The browser's helper processes share its group.
    ::kill(-child_.pid(), SIGTERM);
    if (!child_.wait_for(kTimeout)) ::kill(-child_.pid(), SIGKILL);
  }

  bool focus() {
    if (!display_) return false;
    const auto deadline = Clock::now() + 2 * kTimeout;  // a browser's first start is slow
    while (Clock::now() < deadline && window_ == 0) {
      window_ = find_window(display_, "dictation-page");
      if (window_ == 0) std::this_thread::sleep_for(50ms);
    }
    return window_ != 0 && give_focus(display_, window_, deadline);
  }
  // Waits for the textarea to hold `text`; what it holds then.
  std::string wait_text(std::string_view text) const {
    const auto expected = "text:" + std::string(text);
    const auto deadline = Clock::now() + kTimeout;
    std::string title;
    while (Clock::now() < deadline) {
      title = window_title(display_, window_);
      if (title == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return title.starts_with("text:") ? title.substr(5) : "";
  }

 private:
  explicit ChromiumTarget(common::process::Child child) : child_(std::move(child)), display_(XOpenDisplay(nullptr)) {}
  common::process::Child child_;
  Display* display_;
  Window window_ = 0;
};

// Key presses as a user's keyboard would send them, on a connection of the test's own.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void press(KeySym key) { send(key, True); }
  void release(KeySym key) { send(key, False); }
  Display* display() const { return display_; }

 private:
  void send(KeySym key, Bool down) {
    // XTest takes keycodes, so the keysym is looked up in the display's current keyboard mapping.
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), down, 0);
    // Returns only when the server has handled the event. dictate() relies on this when it takes
    // the release time straight after release().
    XSync(display_, False);
  }
  Display* display_;
};

// When each log line of the dictation was written.
class TimedLog {
 public:
  // The sink holds `this`, so the destructor must remove it. id_ is the last member, which means
  // that mutex_ and lines_ already exist when the sink is registered and may be called.
  TimedLog()
      : id_(common::log::add_sink([this](common::log::Level, std::string_view, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(Clock::now(), std::string(message));
        })) {}
  ~TimedLog() { common::log::remove_sink(id_); }
  // `after` leaves out lines of earlier dictations, so a run finds its own. contains() passes the
  // clock's epoch and so looks at the whole log.
  std::optional<Clock::time_point> first(std::string_view prefix, Clock::time_point after) const {
    std::lock_guard lock(mutex_);
    for (const auto& [at, line] : lines_) {
      if (at >= after && line.starts_with(prefix)) return at;
    }
    return std::nullopt;
  }
  bool contains(std::string_view prefix) const { return first(prefix, Clock::time_point{}).has_value(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  int id_;
};

class DesktopDictation : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = test_support::PulseServer::start({.rate = 16000, .channels = 1});
    if (!server) {
      setup_error_ = "no sound server: " + server.error();
      return;
    }
    pulse_ = std::move(*server);
    std::promise<bool> ready;
    auto started = ready.get_future();
    gtk_thread_ = std::thread([&ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      shortcuts_ = platform::desktop::make_x11_shortcuts();
      ready.set_value(true);
      gtk_main();
      shortcuts_.reset();
    });
    if (!started.get()) {
      gtk_thread_.join();
      setup_error_ = "GTK could not open the display";
      return;
    }
    clipboard_ = platform::desktop::make_gtk_clipboard();
    accessibility_ = platform::desktop::make_atspi_accessibility();
    keys_ = platform::desktop::make_xtest_keys();
    // The accessibility bus comes up beside the test; switch it on and wait for it.
    const auto deadline = Clock::now() + kTimeout;
    while (!accessibility_->is_trusted() && Clock::now() < deadline) {
      accessibility_->request_trust();
      std::this_thread::sleep_for(50ms);
    }
    if (!accessibility_->is_trusted()) {
      // The test's own session starts that bus, so its absence is that desktop failing.
      const auto probe = accessibility_->insert_at_focus("");
      setup_error_ = fmt::format("the accessibility bus did not report itself enabled within {} s ({})",
                                 std::chrono::duration_cast<std::chrono::seconds>(kTimeout).count(),
                                 probe ? std::string("it answers an insertion") : probe.error());
    }
  }

  static void TearDownTestSuite() {
    // Joinable only if the main loop was started: without a sound server there is no thread, and
    // after a failed GTK start it has been joined already. Quitting the loop lets the thread drop
    // shortcuts_ before it ends.
    if (gtk_thread_.joinable()) {
      on_gtk([] { gtk_main_quit(); });
      gtk_thread_.join();
    }
    pulse_.reset();
  }

  void SetUp() override {
    // Everything the set-up starts is this test's own desktop: without it the test fails.
    if (!setup_error_.empty()) FAIL() << "the test's desktop did not come up: " << setup_error_;
    auto settings = settings::AppSettings::defaults();
    settings.sound_enabled = false;  // the sounds would play into the microphone
    settings.language = "en";
    test_app_ = hotkey_test::make_dictation_app(settings, shell_, *fake_);
    app_ = test_app_.app;

    // The real speech program, found beside the test program.
    dictation_ = {.app = app_, .shell = shell_, .shortcuts = shortcuts_, .sounds = sounds_,
                  .delivery = {clipboard_, counting_accessibility_, counting_keys_}};
  }

  void TearDown() override {
    // shortcuts_ outlives the test, so a shortcut left registered would still be held when the
    // next test asks for it.
    if (registered_) on_gtk([&] { (void)shortcuts_->unregister("alt+d"); });
  }

  // The temporary lock lasts until `change` returns, so `change` must not lock the settings again.
  void set(const std::function<void(settings::AppSettings&)>& change) { change(*app_.state->settings.lock()); }

  void register_alt_d() {
    auto registered = on_gtk([&] { return hotkey::register_with_shortcut(dictation_, "alt+d"); });
    ASSERT_TRUE(registered) << registered.error();
    // Set only after success, so TearDown never unregisters a shortcut that was refused.
    registered_ = true;
  }

  std::unique_ptr<TextTarget> start_target(bool accessible) {
    auto target = TextTarget::start(accessible);
    // EXPECT instead of ASSERT, because ASSERT can only be used in functions that return void.
    // Callers get a null pointer and assert on it themselves.
    EXPECT_TRUE(target);
    if (!target) return nullptr;
    EXPECT_TRUE(target->wait_line("ready")) << "the target window never became active";
    if (accessible) {
      // Wait until the target's entry is reachable through the accessibility bus
      // (an empty insertion changes nothing).
      const auto deadline = Clock::now() + kTimeout;
      while (!accessibility_->insert_at_focus("") && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
      // The loop ends on success or at the deadline; this further try tells which, and supplies
      // the error text. The probes use accessibility_ directly and so do not show in the test's
      // counters.
      auto probe = accessibility_->insert_at_focus("");
      EXPECT_TRUE(probe) << "the target's entry is not on the accessibility bus: " << probe.error();
    }
    return target;
  }

  struct Spoken {
    Clock::time_point released;
  };
  // Holds Alt+D, plays the speech into the microphone, lets go; `dictations` counts
  // the "idle" events to wait for.
  Spoken dictate(std::size_t dictations = 1, std::chrono::milliseconds extra_hold = 0ms) {
    Keyboard keyboard;
    EXPECT_TRUE(keyboard.ok());
    const auto recording = R"(event {"phase":"recording"})";
    // Counted before the keys go down, so the wait is for one more than there were. `dictations`,
    // in contrast, is the total of idle events since the test began.
    const auto recordings_before = count(recording);
    keyboard.press(XK_Alt_L);
    keyboard.press(XK_d);
    EXPECT_TRUE(wait_count(recording, recordings_before + 1));
    // Speech played before the recorder is connected to the server would lose its first words.
    EXPECT_TRUE(pulse_->wait_for_record_streams(1, kTimeout));
    auto played = common::process::run(
        {"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", test_support::kGoForwardRaw},
        {.timeout = kTimeout, .extra_env = {pulse_->environment_entry()}});
    EXPECT_TRUE(played && played->status.success());
    if (extra_hold > 0ms) std::this_thread::sleep_for(extra_hold);
    keyboard.release(XK_d);
    // Taken between the two releases: the server has handled the release of D, and letting go of
    // Alt does not add to the measured latency.
    const auto released = Clock::now();
    keyboard.release(XK_Alt_L);
    // Matched by prefix because the idle event also carries the text and the output status. The
    // exact line is left to the tests.
    EXPECT_TRUE(wait_count_prefix(R"(event {"phase":"idle")", dictations)) << testing::PrintToString(events());
    return {released};
  }

  std::size_t count(const std::string& line) const {
    auto lines = shell_->lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool wait_count(const std::string& line, std::size_t n) const { return shell_->wait_for(line, n); }
  bool wait_count_prefix(std::string_view prefix, std::size_t n) const {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      if (shell_->lines_starting({prefix}).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> events() const { return shell_->lines_starting({"event "}); }

  static inline std::unique_ptr<test_support::PulseServer> pulse_;
  static inline std::thread gtk_thread_;
  // Empty when the suite's setup worked.
  static inline std::string setup_error_;
  static inline std::shared_ptr<platform::shortcut::GlobalShortcuts> shortcuts_;
  static inline std::shared_ptr<platform::clipboard::Clipboard> clipboard_;
  static inline std::shared_ptr<platform::accessibility::Accessibility> accessibility_;
  static inline std::shared_ptr<platform::keys::SyntheticKeys> keys_;

  std::shared_ptr<platform::fake::FakeShell> fake_ = std::make_shared<platform::fake::FakeShell>();
  // Built from fake_, so fake_ must stay declared before it.
  std::shared_ptr<TimelineShell> shell_ = std::make_shared<TimelineShell>(fake_);
  std::shared_ptr<platform::fake::FakeSoundPlayer> sounds_ = std::make_shared<platform::fake::FakeSoundPlayer>();
  // Wraps the suite's shared object anew for each test, so the counts start at zero. The static
  // members are filled by then, since the suite's setup runs before the fixture is constructed.
  std::shared_ptr<CountingAccessibility> counting_accessibility_ = std::make_shared<CountingAccessibility>(accessibility_);
  std::shared_ptr<CountingKeys> counting_keys_ = std::make_shared<CountingKeys>(keys_);
  pipeline_test::TestApp test_app_;
  state::AppHandle app_;
  hotkey::Dictation dictation_;
  bool registered_ = false;
};

TEST_F(DesktopDictation, HeldShortcutDictatesIntoTheFocusedEntryThroughAccessibility) {
  auto target = start_target(true);
  ASSERT_TRUE(target);
  register_alt_d();
  TimedLog log;
  dictate();
  EXPECT_THAT(events(), testing::ElementsAre(R"(event {"phase":"recording"})", R"(event {"phase":"transcribing"})",
                                             R"(event {"phase":"idle","text":"go forward ten meters","outputStatus":"pasted"})"));
  EXPECT_TRUE(target->changed_to(kSpoken));
  EXPECT_EQ(target->text(), kSpoken);
  EXPECT_EQ(clipboard_->text(), kSpoken);
  EXPECT_EQ(counting_accessibility_->insertions, 1);
  EXPECT_EQ(counting_keys_->pastes, 0);
  EXPECT_FALSE(log.contains("AX insertion failed"));
  EXPECT_TRUE(log.contains("text inserted through accessibility"));
  EXPECT_TRUE(shell_->wait_for("hide overlay"));
}

TEST_F(DesktopDictation, WithoutAccessibilityInTheTargetTheTextArrivesByCtrlV) {
  auto target = start_target(false);
  ASSERT_TRUE(target);
  register_alt_d();
  TimedLog log;
  dictate();
  EXPECT_THAT(events().back(), R"(event {"phase":"idle","text":"go forward ten meters","outputStatus":"pasted"})");
  EXPECT_TRUE(target->changed_to(kSpoken));
  EXPECT_EQ(target->text(), kSpoken);
  EXPECT_EQ(clipboard_->text(), kSpoken);
  EXPECT_EQ(counting_keys_->pastes, 1);
  EXPECT_TRUE(log.contains("AX insertion failed, falling back to paste: no focused UI element"));
  EXPECT_TRUE(log.contains("text pasted with Ctrl+V into Dictation-text-target"));
  EXPECT_EQ(counting_keys_->typings, 0);
  EXPECT_TRUE(shell_->wait_for("hide overlay"));
}

TEST_F(DesktopDictation, WithAutoPasteOffOnlyTheClipboardHoldsTheText) {
  set([](settings::AppSettings& s) { s.auto_paste = false; });
  // An accessible target, so that an insertion could have succeeded: the entry staying empty is
  // then due to the setting.
  auto target = start_target(true);
  ASSERT_TRUE(target);
  register_alt_d();
  dictate();
  EXPECT_THAT(events().back(),
              R"(event {"phase":"idle","text":"go forward ten meters","outputStatus":"copiedToClipboard"})");
  EXPECT_EQ(clipboard_->text(), kSpoken);
  EXPECT_EQ(target->text(), "");
  // Covers the trust queries too: with auto-paste off the accessibility interface is not even
  // asked.
  EXPECT_EQ(counting_accessibility_->calls, 0);
  EXPECT_EQ(counting_keys_->pastes, 0);
  EXPECT_TRUE(shell_->wait_for("hide overlay"));
}

TEST_F(DesktopDictation, AShortcutGrabbedByAnotherClientIsRefused) {
  Keyboard other;  // another client on the display
  ASSERT_TRUE(other.ok());
  const KeyCode d = XKeysymToKeycode(other.display(), XK_d);
  // The server lets only one client hold a passive grab for a given key and modifiers on a window,
  // so the registration below meets a conflict. The XSync makes sure this grab is in place first.
  XGrabKey(other.display(), d, Mod1Mask, DefaultRootWindow(other.display()), False, GrabModeAsync, GrabModeAsync);
  XSync(other.display(), False);
  // Not register_alt_d(), which would fail the test on the refusal expected here.
  auto refused = on_gtk([&] { return hotkey::register_with_shortcut(dictation_, "alt+d"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to register shortcut: alt+d is already taken by another program");

  // Once the other client lets go, the shortcut can be had, and a failed attempt
  // left no grab of ours behind.
  XUngrabKey(other.display(), d, Mod1Mask, DefaultRootWindow(other.display()));
  XSync(other.display(), False);
  register_alt_d();
}

TEST_F(DesktopDictation, AHeldShortcutThatAutoRepeatsGivesOneDictation) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  XKeyboardControl control{};
  // With repeat on, a key held down yields a stream of further key events, which must neither end
  // the recording nor start another.
  control.auto_repeat_mode = AutoRepeatModeOn;
  XChangeKeyboardControl(keyboard.display(), KBAutoRepeatMode, &control);
  XSync(keyboard.display(), False);
  set([](settings::AppSettings& s) { s.sound_enabled = true; });
  // Replaced before register_alt_d() passes dictation_ on. This test checks the number of events
  // and not the transcript, so sounds that get into the recording do no harm.
  dictation_.sounds = std::make_shared<platform::sound::PaplaySoundPlayer>();
  auto target = start_target(true);
  ASSERT_TRUE(target);
  register_alt_d();
  dictate(1, 500ms);  // well past the repeat delay
  // Waits for the dictation to wind up before counting, so that extra events raised on the way are
  // included.
  ASSERT_TRUE(shell_->wait_for("hide overlay"));
  EXPECT_EQ(count(R"(event {"phase":"recording"})"), 1u);
  EXPECT_EQ(shell_->lines_starting({R"(event {"phase":"idle")"}).size(), 1u);
  EXPECT_EQ(shell_->lines_starting({R"(event {"phase":"error")"}).size(), 0u);
}

// The terminals the text is typed into: xterm, and a VTE terminal as GNOME Terminal,
// Xfce Terminal and Tilix are.
class TerminalDictation : public DesktopDictation, public testing::WithParamInterface<std::string> {
 protected:
  std::unique_ptr<TerminalTarget> start_terminal() {
    auto terminal = TerminalTarget::start(kind());
    if (!terminal) return nullptr;
    EXPECT_TRUE(terminal->focus()) << "the terminal window was never mapped, focused and its shell ready";
    return terminal;
  }
  void press_return() {
    Keyboard keyboard;
    ASSERT_TRUE(keyboard.ok());
    keyboard.press(XK_Return);
    keyboard.release(XK_Return);
  }
  const TerminalTarget::Kind& kind() const { return TerminalTarget::named(GetParam()); }
  // The terminals come from the system's packages (scripts/packages/test.txt).
  bool installed() const {
    auto found = common::process::run({"sh", "-c", "command -v " + GetParam()}, {.timeout = kTimeout});
    return found && found->status.success();
  }
};

TEST_P(TerminalDictation, HeldShortcutTypesTheTextIntoTheTerminalAndTheNextReturnEndsTheLine) {
  if (!installed()) GTEST_SKIP() << GetParam() << " is not installed";
  auto terminal = start_terminal();
  ASSERT_TRUE(terminal);
  register_alt_d();
  TimedLog log;
  dictate();
  EXPECT_THAT(events().back(), R"(event {"phase":"idle","text":"go forward ten meters","outputStatus":"pasted"})");
  EXPECT_EQ(counting_keys_->typings, 1);
  EXPECT_EQ(counting_keys_->pastes, 0);  // a terminal reads Ctrl+V as "take the next key literally"
  EXPECT_TRUE(log.contains(std::string("text typed into the terminal ") + kind().wm_class));
  EXPECT_EQ(clipboard_->text(), kSpoken);
  press_return();
  EXPECT_EQ(terminal->line(), std::string(kSpoken) + "\n");
}

TEST_P(TerminalDictation, TextsTheLayoutLacksAndControlCharactersArriveAsTheyShould) {
  if (!installed()) GTEST_SKIP() << GetParam() << " is not installed";
  std::string long_text;
  for (int i = 0; i < 12; ++i) long_text += fmt::format("{} go forward ten meters, café naïve — über 日本; ", i);
  struct Case {
    const char* name;
    std::string text;
    std::string line;
    bool caps_lock = false;
  };
  const std::vector<Case> cases{
      {"accents, a dash and Japanese", "café naïve — über 日本", "café naïve — über 日本"},
      // More characters missing from the layout than it has spare keys for.
      {"many characters to map", "日本語のテキストを入力します。東京から大阪まで新幹線で行きました。Ωμέγα Ψ ∑∞≠",
       "日本語のテキストを入力します。東京から大阪まで新幹線で行きました。Ωμέγα Ψ ∑∞≠"},
      {"long", long_text, long_text},
      // A typed line break would end the `read` early; Ctrl+C would stop the shell.
      {"control characters", "first\nsecond\tthird\x03 fourth", "first second third fourth"},
      // The user's Caps Lock changes the level of letters, not what is typed.
      {"under Caps Lock", "Go Forward, café Ünïcode Ω ω 42!", "Go Forward, café Ünïcode Ω ω 42!", true},
  };
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  const auto toggle_caps_lock = [&] {
    keyboard.press(XK_Caps_Lock);
    keyboard.release(XK_Caps_Lock);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto terminal = start_terminal();
    ASSERT_TRUE(terminal);
    if (c.caps_lock) toggle_caps_lock();
    std::shared_ptr<void> unlock(nullptr, [&](void*) {
      if (c.caps_lock) toggle_caps_lock();
    });
    auto delivered = inject::deliver_text(dictation_.delivery, c.text, true);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, inject::DeliveryOutcome::Pasted);
    EXPECT_EQ(clipboard_->text(), c.text);
    press_return();
    EXPECT_EQ(terminal->line(), c.line + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalDictation,
                         testing::Values("xterm", "lxterminal"), [](const auto& info) { return info.param; });

// A browser is no terminal: it takes the text by insertion or Ctrl+V, never typed.
TEST_F(DesktopDictation, AChromiumTextareaTakesTheTextWithoutTyping) {
  auto found = common::process::run({"sh", "-c", "command -v chromium"}, {.timeout = kTimeout});
  // The set-up installs it with the test packages: a missing browser is a failure here.
  ASSERT_TRUE(found && found->status.success()) << "chromium is not installed (scripts/setup.sh --with-tests)";
  auto page = ChromiumTarget::start();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->focus()) << "the browser window was never mapped and focused";
  register_alt_d();
  TimedLog log;
  dictate();
  EXPECT_THAT(events().back(), R"(event {"phase":"idle","text":"go forward ten meters","outputStatus":"pasted"})");
  EXPECT_EQ(page->wait_text(kSpoken), kSpoken);
  EXPECT_EQ(counting_keys_->typings, 0);
  EXPECT_TRUE(log.contains("text inserted through accessibility") || log.contains("text pasted with Ctrl+V into Chromium"));
}

// With the keyboard focus nowhere (on the desktop under the pointer), nothing can
// take the text: it stays on the clipboard and the overlay says so.
TEST_F(DesktopDictation, WithNoWindowFocusedTheTextIsOnlyCopied) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  Display* display = keyboard.display();
  XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
  XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 1915, 1075);
  XSync(display, False);
  register_alt_d();
  TimedLog log;
  dictate();
  EXPECT_THAT(events().back(),
              R"(event {"phase":"idle","text":"go forward ten meters","outputStatus":"copiedToClipboard"})");
  EXPECT_TRUE(log.contains("auto-paste failed, falling back to clipboard: no window has the keyboard focus"));
  EXPECT_EQ(counting_keys_->pastes, 0);
  EXPECT_EQ(counting_keys_->typings, 0);
  EXPECT_EQ(clipboard_->text(), kSpoken);
}

}  // namespace

namespace {

// Takes a copy because it sorts. It needs at least one value. For ten values `middle` is 5, and
// the result is the mean of the fifth and sixth smallest, at indexes 4 and 5.
double median_ms(std::vector<Clock::duration> values) {
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  const auto value = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return std::chrono::duration<double, std::milli>(value).count();
}

// The closing figures: from the key's release to the text in the entry, and the
// transcription's share of it, medians of ten dictations of the 2.8 s sample per
// engine. Run with TALLOWMERE_DICTATION_FIGURES=1; a measurement, not a check.
TEST_F(DesktopDictation, LatencyFigures) {
  // Only the variable's presence counts, so setting it to 0 also turns the measurement on.
  if (std::getenv("TALLOWMERE_DICTATION_FIGURES") == nullptr) GTEST_SKIP() << "set TALLOWMERE_DICTATION_FIGURES=1";
  const auto model = test_support::fixture_dir() / "dictation" / "tiny-scripted.bin";
  // The model is made once and kept for later runs. After a change to kSpoken the old file must be
  // deleted, or it goes on giving the old text.
  if (!std::filesystem::exists(model)) {
    std::filesystem::create_directories(model.parent_path());
    auto made = common::process::run({"python3", (test_support::test_source_dir() / "whisper" / "make_ggml_models.py").string(),
                                      "whisper", "--preset", "tiny", "--mode", "scripted", "--text", kSpoken,
                                      "--end-seconds", "3", model.string()},
                                     {.timeout = 300s});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : "");
  }
  // Created once ahead of the timed runs, so this step is not part of the figures.
  auto transcriber = transcribe::engine::Transcriber::create(model, "en");
  ASSERT_TRUE(transcriber) << transcriber.error().to_string();
  *app_.state->transcriber.lock() = std::move(*transcriber);

  auto target = start_target(true);
  ASSERT_TRUE(target);
  register_alt_d();
  TimedLog log;
  // Lives outside both loops because the entry is never cleared between engines. The text is 21
  // characters long and is added without a separator, so after the second run 42 are expected and
  // after the twentieth 420.
  std::string expected;
  for (const char* engine : {"apple_speech", "whisper"}) {
    set([&](settings::AppSettings& s) { s.engine = engine; });
    std::vector<Clock::duration> total, transcription;
    for (int run = 0; run < 10; ++run) {
      // The idle events of earlier runs stay in the shell's list, so the third run waits until
      // there are three.
      const auto dictations = shell_->lines_starting({R"(event {"phase":"idle")"}).size() + 1;
      auto spoken = dictate(dictations);
      expected += kSpoken;  // each insertion lands at the caret, after the last
      auto arrived = target->changed_to(expected);
      ASSERT_TRUE(arrived) << testing::PrintToString(events());
      // Both lines are looked up from this run's release onwards; without that bound the first
      // run's lines would be found every time.
      auto started = log.first("transcribing ", spoken.released);
      auto finished = log.first("transcription complete", spoken.released);
      ASSERT_TRUE(started && finished);
      // Runs from the release of D, timed here, to the change as stamped by the target program.
      // The transcription figure is the part between the two log lines.
      total.push_back(*arrived - spoken.released);
      transcription.push_back(*finished - *started);
    }
    std::printf("%-13s release to text in entry: median %.1f ms; transcription and save: median %.1f ms (of 10)\n",
                engine, median_ms(total), median_ms(transcription));
  }
  EXPECT_TRUE(shell_->wait_for("hide overlay"));
}

}  // namespace

namespace {

// One request switches the accessibility bus on, from a process in which nothing else
// holds the session bus (as here: no GTK): the request must have left before the
// service lets its connection go.
TEST(AccessibilityTrust, OneRequestSwitchesTheBusOn) {
  auto accessibility = platform::desktop::make_atspi_accessibility();
  ASSERT_FALSE(accessibility->is_trusted()) << "the session's accessibility bus starts switched off";
  EXPECT_FALSE(accessibility->request_trust());
  const auto deadline = Clock::now() + kTimeout;
  while (!accessibility->is_trusted() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(accessibility->is_trusted()) << "the bus was not switched on by the request";
}

}  // namespace
