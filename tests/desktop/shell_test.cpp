// The GTK shell with its real web views: configured windows, the page scheme and its
// policy, the bridge, the access rules, navigation, local files and focus.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "config/access_rules.hpp"
#include "config/app_config.hpp"
#include "config/pages.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/x11_input.hpp"
#include "support/log_capture.hpp"
#include "support/proc_stat.hpp"
#include "support/test_env.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;

// Drives a live shell from both ends: script run inside a page calls the bridge, and the test then
// reads the effect through shell_, the command recorder commands_, the captured log, /proc or the
// X server. Almost everything here happens asynchronously, so the usual order is to load the page
// with wait_loaded, act, poll with wait_until, and only then check what must not have changed.
// Derived fixtures alter one thing each: the limits on long calls, or an extra page that may fetch
// local files. State shared between two js() calls lives on the page's window object.
std::string js_string(std::string_view text) { return common::json::dump_compact(Json(std::string(text))); }

TEST_F(DesktopTest, BothConfiguredWindowsExistHidden) {
  for (const char* label : {"main", "overlay"}) {
    EXPECT_TRUE(shell_->has_window(label)) << label;
    EXPECT_EQ(shell_->is_window_visible(label), false) << label;
  }
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(shell_->gtk_window("main")));
  EXPECT_FALSE(gtk_window_get_decorated(shell_->gtk_window("overlay")));
  // Two hints keep the overlay from taking the keyboard: this one refuses focus for the window
  // altogether, and the next covers the moment it is shown. The main window is checked for the
  // opposite, since the user types and clicks in it.
  EXPECT_FALSE(gtk_window_get_accept_focus(shell_->gtk_window("overlay")));
  EXPECT_FALSE(gtk_window_get_focus_on_map(shell_->gtk_window("overlay")));
  EXPECT_TRUE(gtk_window_get_accept_focus(shell_->gtk_window("main")));
  wait_loaded("main");
  wait_loaded("overlay");
  // Objects come back from a page with their keys in no fixed order.
  const auto identity = js("main", "return window.__TALLOWMERE__.app;");
  EXPECT_EQ(identity["name"], "Tallowmere");
  EXPECT_EQ(identity["version"], "0.1.2");
}

TEST_F(DesktopTest, CloseRequestHidesTheConfiguredWindowsButClosesOthers) {
  // The window starts hidden, so it has to be shown first; otherwise the wait for it to be hidden
  // would pass at once and say nothing about the close request.
  ASSERT_TRUE(shell_->show_window("main"));
  gtk_window_close(shell_->gtk_window("main"));
  ASSERT_TRUE(wait_until([&] { return shell_->is_window_visible("main") == false; }));
  EXPECT_TRUE(shell_->has_window("main"));

  platform::shell::WindowOptions options;
  options.label = "settings";
  options.url = "settings.html";
  ASSERT_TRUE(shell_->create_window(options));
  bool destroyed = false;
  // Registered before the close, so the destruction cannot slip by unheard. The callback writes to
  // a local of this test, which is why the test waits for it before going on.
  shell_->on_window_destroyed("settings", [&] { destroyed = true; });
  gtk_window_close(shell_->gtk_window("settings"));
  ASSERT_TRUE(wait_until([&] { return destroyed; }));
  EXPECT_FALSE(shell_->has_window("settings"));
  // Once a window is gone its label is free and unknown again, so sending to it reports failure
  // instead of being silently accepted.
  EXPECT_FALSE(shell_->emit_to("settings", "x", nullptr));
}

// The web processes of this test's shell: WebKit's children of this process (an earlier test's
// process may still be on its way out, so callers wait for the count they expect).
std::vector<long> web_processes() {
  std::vector<long> out;
  for (long child : test_support::child_processes(::getpid())) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps only 15 characters of a process name in comm, so "WebKitWebProcess" (16) reads
    // as "WebKitWebProces"; comparing with the full name would match nothing. A child that ends
    // before its file is read leaves the name empty and is not counted.
    if (name.starts_with("WebKitWebProces")) out.push_back(child);
  }
  return out;
}

TEST_F(DesktopTest, EveryWindowSharesOneWebProcessThatComesBackAfterACrash) {
  platform::shell::WindowOptions options;
  options.label = "settings";
  options.url = "settings.html";
  // A third window is opened while the shell runs, so the sharing is shown for later windows as
  // well as for the two configured ones.
  ASSERT_TRUE(shell_->create_window(options));
  for (const char* label : {"main", "overlay", "settings"}) wait_loaded(label);
  ASSERT_TRUE(wait_until([] { return web_processes().size() == 1; })) << web_processes().size() << " web processes";

  // Each window still speaks for itself through the shared process.
  for (const char* label : {"main", "overlay", "settings"}) {
    EXPECT_EQ(js(label, "return await window.__TALLOWMERE__.invoke('echo', {n: 1});")["n"], 1) << label;
    // The recorder keeps the label the shell gave for the caller. Checking it after each call
    // shows that calls from one shared process are still told apart by window.
    EXPECT_EQ(commands_->echo_label, label);
  }

  // A crash of the shared process reloads every page.
  const long crashed = web_processes().front();
  ASSERT_EQ(::kill(static_cast<pid_t>(crashed), SIGKILL), 0);
  // Both halves of the condition are needed: just after the kill the list may be empty, which also
  // lacks the old pid. Only a non-empty list without that pid means that a new process has taken
  // over.
  ASSERT_TRUE(wait_until([&] {
    auto now = web_processes();
    return !now.empty() && std::find(now.begin(), now.end(), crashed) == now.end();
  })) << "no new web process after the crash";
  for (const char* label : {"main", "overlay", "settings"}) {
    wait_loaded(label);
    EXPECT_EQ(js(label, "return await window.__TALLOWMERE__.invoke('echo', {n: 2});")["n"], 2) << label;
  }
}

// WebKit ends a web process for more than a crash and reports only some endings: its network
// process ends a process that asked it what it may not (a cookie query for a page it was not told
// of yet, which a page of our scheme can send before it is told), with no signal to the views. The
// views are left with no address and no process, as after an ending the shell does not hear of.
TEST_F(DesktopTest, PagesComeBackFromAnEndingOfTheirWebProcessThatNoSignalReports) {
  for (const char* label : {"main", "overlay"}) wait_loaded(label);
  // Looked up after the pages have loaded, because a signal id can be found only once the class
  // that declares it is initialised, which the existing views guarantee.
  const guint terminated = g_signal_lookup("web-process-terminated", WEBKIT_TYPE_WEB_VIEW);
  for (const char* label : {"main", "overlay"}) {
    // Only the signal id takes part in the match, so the detail, closure, function and data
    // arguments are ignored. Zero means that no handler is connected, in which case there would be
    // nothing to block and the test would prove nothing.
    const gulong handler = g_signal_handler_find(shell_->web_view(label), G_SIGNAL_MATCH_ID, terminated, 0, nullptr,
                                                 nullptr, nullptr);
    ASSERT_NE(handler, 0u) << label;
    // The handler is blocked, not disconnected: it stays in place but is not run, so the shell has
    // to notice the ending by some other way than this signal.
    g_signal_handler_block(shell_->web_view(label), handler);
  }
  test_support::LogCapture log;
  // Asked of one view, but the process is shared, so the overlay loses its page too. The loop
  // below therefore expects a log line, a reload and a working bridge for both windows.
  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  for (const char* label : {"main", "overlay"}) {
    EXPECT_TRUE(wait_until([&] {
      for (const auto& line : log.lines()) {
        if (line.message.starts_with(fmt::format("the web process of window {} was ended", label))) return true;
      }
      return false;
    })) << label;
    wait_loaded(label);
    EXPECT_EQ(js(label, "return await window.__TALLOWMERE__.invoke('echo', {n: 3});")["n"], 3) << label;
  }
  EXPECT_TRUE(wait_until([] { return web_processes().size() == 1; })) << web_processes().size() << " web processes";
}

// The table mixes letter case and wording on purpose: "SWRAST" and "Software Rasterizer" count as
// software, while a hardware renderer whose name also mentions LLVM does not. A match on "LLVM"
// alone would get that row wrong.
TEST(SoftwareRenderer, TheRasterisersAreKnownByTheirNames) {
  struct Case {
    const char* renderer;
    bool software;
  };
  for (const auto& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"softpipe", true},
                        Case{"Software Rasterizer", true}, Case{"Mesa DRI SWRAST", true},
                        Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                        Case{"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
                        Case{"NVIDIA GeForce GTX 1060/PCIe/SSE2", false}, Case{"", false}}) {
    EXPECT_EQ(platform::desktop::is_software_renderer(c.renderer), c.software) << c.renderer;
  }
}

// The test session's X server offers OpenGL only in software: every page, of the windows made at start
// and of one opened later, is painted without the compositor, and the pages still render.
TEST_F(DesktopTest, OnSoftwareOpenGLPagesArePaintedWithoutTheCompositor) {
  platform::shell::WindowOptions options;
  options.label = "settings";
  options.url = "settings.html";
  ASSERT_TRUE(shell_->create_window(options));
  for (const char* label : {"main", "overlay", "settings"}) {
    wait_loaded(label);
    WebKitSettings* settings = webkit_web_view_get_settings(shell_->web_view(label));
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        << label;
    if (std::string_view(label) == "overlay") continue;  // draws nothing while no dictation runs
    // A loaded page may not have filled its root element yet, so this polls. A script that fails
    // counts as "not yet" and is tried again until the wait runs out.
    EXPECT_TRUE(wait_until([&] {
      auto rendered = run_js(shell_->web_view(label), "return document.getElementById('root').childElementCount > 0;");
      return rendered && *rendered == true;
    })) << label << " rendered nothing";
  }
}

TEST_F(DesktopTest, EveryEmbeddedFileComesBackWithItsTypeAndThePolicy) {
  wait_loaded("main");
  Json keys = Json::array();
  for (const auto& file : config::pages::files()) keys.push_back(std::string(file.path));
  keys.push_back("/missing.html");
  // All files are fetched by one script, and each body travels back as base64, because the answer
  // is JSON and some files may not be text. Every byte becomes one character with a code from 0 to
  // 255, which is the range btoa accepts.
  const auto served = js("main", "const out = {};\n"
                                 "for (const key of " + common::json::dump_compact(keys) + ") {\n"
                                 "  const r = await fetch(key);\n"
                                 "  const bytes = new Uint8Array(await r.arrayBuffer());\n"
                                 "  let text = ''; for (const b of bytes) text += String.fromCharCode(b);\n"
                                 "  out[key] = {status: r.status, type: r.headers.get('content-type'),\n"
                                 "              csp: r.headers.get('content-security-policy'), body: btoa(text)};\n"
                                 "}\nreturn out;");
  const fs::path root = TALLOWMERE_PAGES_ROOT;
  const std::string csp(config::content_security_policy());
  for (const auto& file : config::pages::files()) {
    const std::string key(file.path);
    // The answers are held in a const value, where looking up a missing key cannot add it, so the
    // key's presence is settled before the lookup.
    ASSERT_TRUE(served.contains(key)) << key;
    const auto& answer = served[key];
    EXPECT_EQ(answer["status"], 200) << key;
    EXPECT_EQ(answer["type"], std::string(file.mime)) << key;
    EXPECT_EQ(answer["csp"], csp) << key;
    gsize length = 0;
    // The decoder returns a buffer that the caller owns. It is copied with its explicit length,
    // since a binary file may contain zero bytes that would cut a C string short, and then
    // released with g_free.
    guchar* decoded = g_base64_decode(answer["body"].get<std::string>().c_str(), &length);
    const std::string body(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
    // The leading slash has to go: "/index.html" becomes "index.html". Joined as it stands, an
    // absolute path would replace the root instead of extending it. A file that cannot be read
    // counts as empty, so a served body with content then shows up as a difference.
    const auto expected = common::files::read_all(root / key.substr(1)).value_or("");
    EXPECT_TRUE(body == expected) << key << " differs";
  }
  EXPECT_EQ(served["/missing.html"]["status"], 404);
}

TEST_F(DesktopTest, CrossOriginFetchViolatesThePolicy) {
  wait_loaded("main");
  // The listener is in place before the fetch starts, so the event cannot be missed. The fetch
  // itself is bound to fail, and its rejection is swallowed because the violation event is the
  // result of interest.
  const auto violation = js("main",
                            "return await new Promise((resolve) => {\n"
                            "  document.addEventListener('securitypolicyviolation',\n"
                            "    (e) => resolve({directive: e.effectiveDirective, blocked: e.blockedURI}), {once: true});\n"
                            "  fetch('http://127.0.0.1:9/nothing').catch(() => {});\n"
                            "});");
  EXPECT_EQ(violation["directive"], "connect-src");
  // A prefix test: searching backwards from position 0 can match only at the very start, so the
  // result is 0 for a URI that begins with this origin and npos for any other.
  EXPECT_EQ(violation["blocked"].get<std::string>().rfind("http://127.0.0.1:9", 0), 0u);
}

TEST_F(DesktopTest, CommandRoundTripWithValueAndErrorText) {
  wait_loaded("main");
  // One script covers five outcomes: a value with non-ASCII text, a command that fails, a name
  // nobody registered, an answer produced by a worker, and a call without arguments. The failures
  // are caught one by one, so the later calls still run.
  const auto result = js("main",
                         "const b = window.__TALLOWMERE__;\n"
                         "const value = await b.invoke('echo', {text: 'h\\u00e9 \\u2026', n: 3, list: [1, null]});\n"
                         "let error = null; try { await b.invoke('fail'); } catch (e) { error = {type: typeof e, text: e}; }\n"
                         "let unknown = null; try { await b.invoke('nope', {}); } catch (e) { unknown = e; }\n"
                         "const later = await b.invoke('later');\n"
                         "const empty = await b.invoke('echo');\n"
                         "return {value, error, unknown, later, empty};");
  EXPECT_EQ(result["value"]["text"], "h\u00e9 \u2026");
  EXPECT_EQ(result["value"]["n"], 3);
  EXPECT_EQ(result["value"]["list"], (Json{1, nullptr}));
  // A failed command reaches the page as a plain string, not as an Error object, so pages can show
  // it directly.
  EXPECT_EQ(result["error"]["type"], "string");
  EXPECT_EQ(result["error"]["text"], "it failed on purpose");
  EXPECT_EQ(result["unknown"], "unknown command: nope");
  EXPECT_EQ(result["later"], "from a worker");
  EXPECT_EQ(result["empty"], nullptr);
  EXPECT_EQ(commands_->echo_label, "main");
}

TEST_F(DesktopTest, ACallThatCannotBeReadIsAnsweredWithWhatIsWrong) {
  wait_loaded("main");
  // Two routes are used. `post` writes raw messages to the handler, past the bridge's own script,
  // and marks a refusal answered by the shell as "error: "; `via` goes through `invoke`, where
  // failure is a rejected promise, marked "rejected: ". The prefix in each expected text tells
  // which route was taken.
  const auto result = js("main",
                         "const b = window.__TALLOWMERE__;\n"
                         "const post = (m) => window.webkit.messageHandlers.tallowmere.postMessage(m)\n"
                         "  .then((r) => r.ok ? r.value : 'error: ' + r.error, (e) => 'rejected: ' + e);\n"
                         "const nest = (levels) => { let v = 1; for (let i = 0; i < levels; i++) v = [v]; return v; };\n"
                         "const via = (args) => b.invoke('echo', args).catch((e) => 'rejected: ' + e);\n"
                         "return {\n"
                         "  object: await post({id: 1, cmd: 'echo', args: {}}),\n"
                         "  bytes: await post(new TextEncoder().encode('{\"cmd\":\"echo\"}')),\n"
                         "  long: await post('{\"cmd\":\"echo\",\"args\":\"' + 'x'.repeat(1 << 20) + '\"}'),\n"
                         "  stray: await post('\\x017:3\\n{}'),\n"
                         "  parts: await Promise.all([via({text: '\\u{1F600}'.repeat(600000)}),\n"
                         "                            via({text: 'x' + '\\u{1F600}'.repeat(600000)})]),\n"
                         "  truncated: await post('{\"cmd\":'),\n"
                         "  nameless: await post('{\"id\":1,\"args\":{}}'),\n"
                         "  deepText: await post('{\"cmd\":\"echo\",\"args\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'),\n"
                         "  deep: await via({list: nest(100)}),\n"
                         "  deeper: await via({list: nest(50000)}),\n"
                         "  shallow: await via({list: nest(10)}),\n"
                         "  bigint: await via({n: 1n}),\n"
                         "  text: await post('{\"cmd\":\"echo\",\"args\":{\"a\":1}}'),\n"
                         "};");
  // Both messages describe a valid call, yet neither is accepted: a raw message has to be a
  // JavaScript string, and objects and byte arrays are not converted.
  for (const char* kind : {"object", "bytes"}) {
    EXPECT_EQ(result[kind], "error: malformed call: the message is not the call's JSON text") << kind;
  }
  // The argument alone has 1 << 20 = 1048576 characters, four times the 262144 a single message
  // may hold.
  EXPECT_EQ(result["long"],
            "error: malformed call: a message holds at most 262144 characters; a longer call is sent in parts");
  // After the leading marker character, a part reads "call:part", a newline and the text. Here
  // "7:3" claims part 3 of call 7 although parts 0 to 2 never came, so it is refused.
  EXPECT_EQ(result["stray"], "error: malformed call: part 3 of long call 7 came out of order");
  // The bridge sent those calls in parts, side by side; one of them has a part boundary
  // right inside a character, which the bridge moves.
  std::string faces;
  // Each face takes four bytes in UTF-8 but two UTF-16 units in the page, so 600000 of them make
  // 1200000 units and need several parts. The extra "x" in the second call shifts every face by
  // one unit, so the same cut falls between characters in one text and inside a pair in the other.
  for (int i = 0; i < 600000; ++i) faces += "\xF0\x9F\x98\x80";
  ASSERT_EQ(result["parts"].size(), 2u) << result["parts"].dump().substr(0, 200);
  EXPECT_TRUE(result["parts"][0]["text"] == faces);
  EXPECT_TRUE(result["parts"][1]["text"] == "x" + faces);
  // The text {"cmd": is seven characters long, so offset 7 is its end, where the value should have
  // begun.
  EXPECT_EQ(result["truncated"], "error: malformed call: syntax error at offset 7: expected a value");
  EXPECT_EQ(result["nameless"], "error: malformed call: it names no `cmd` or `op`");
  // The 200000 brackets with the rest of the call stay under the 262144 characters of one message,
  // so it is the depth that refuses this call and not its length.
  EXPECT_EQ(result["deepText"], "error: malformed call: nested deeper than 64 levels");
  EXPECT_EQ(result["deep"], "rejected: malformed call: nested deeper than 64 levels");
  // Deeper still, the page's own JSON writer gives up before anything is sent.
  EXPECT_TRUE(result["deeper"].get<std::string>().starts_with("rejected: ")) << result["deeper"];
  EXPECT_EQ(result["shallow"]["list"].dump(), "[[[[[[[[[[1]]]]]]]]]]");
  // The page's JSON.stringify throws on a BigInt, and the bridge turns that into a rejected
  // promise with the writer's own message.
  EXPECT_EQ(result["bigint"], "rejected: JSON.stringify cannot serialize BigInt.");
  // This raw message carries no `id` and is still answered; only the command name and its
  // arguments are needed.
  EXPECT_EQ(result["text"], (Json{{"a", 1}}));
}

// Calls start in the order the page made them: a call sent in parts, awaited one by
// one, is not overtaken by the short calls made after it, nor by the next long one.
TEST_F(DesktopTest, CallsOfAPageStartInTheOrderItMadeThem) {
  wait_loaded("main");
  // 700000 characters exceed the 262144 of one message, so each long call needs at least three
  // parts, while the short ones fit in one. All five calls are made before any answer is awaited,
  // which gives the short ones every chance to overtake.
  const auto result = js("main",
                         "const b = window.__TALLOWMERE__;\n"
                         "const long = 'x'.repeat(700000);\n"
                         "const calls = [b.invoke('echo', {tag: 'long 1', long}), b.invoke('echo', {tag: 'short 1'}),\n"
                         "  b.window.isVisible(), b.invoke('echo', {tag: 'long 2', long: long + 'y'}),\n"
                         "  b.invoke('echo', {tag: 'short 2'})];\n"
                         "const answers = await Promise.all(calls);\n"
                         "const after = await b.invoke('echo', {tag: 'after'});\n"
                         "return {lengths: answers.map((a) => a && a.long ? a.long.length : null), after: after.tag};");
  // Five tags for six calls: isVisible is a shell operation and does not reach the recorder. It
  // also has no `long` field, so its place in the lengths is null, like those of the short calls.
  EXPECT_EQ(commands_->tags, (std::vector<std::string>{"long 1", "short 1", "long 2", "short 2", "after"}));
  EXPECT_EQ(result["lengths"], (Json{700000, nullptr, nullptr, 700001, nullptr}));
  EXPECT_EQ(result["after"], "after");
}

// A shell whose windows' long calls may hold 1 MB.
class BoundedCalls : public DesktopTest {
 protected:
  // Starts from the base fixture's configuration and changes only the two limits, so everything
  // else behaves as in the other tests.
  platform::desktop::ShellConfig shell_config() const override {
    auto config = DesktopTest::shell_config();
    config.long_calls.max_held_bytes = 1u << 20;
    config.long_calls.idle_limit = idle_limit();
    return config;
  }
  // Virtual so that a derived fixture can shorten the time alone. A minute is long enough that
  // calls in the test of the size bound are not dropped for being idle.
  virtual std::chrono::milliseconds idle_limit() const { return std::chrono::seconds(60); }
};

// Shared start of a script: the bridge as `b`, and `post` for raw messages, with refusals folded
// into text so that a script can collect them instead of stopping at the first.
constexpr const char* kPost =
    "const b = window.__TALLOWMERE__;\n"
    "const post = (m) => window.webkit.messageHandlers.tallowmere.postMessage(m)\n"
    "  .then((r) => r.ok ? r.value : 'error: ' + r.error, (e) => 'rejected: ' + e);\n";

TEST_F(BoundedCalls, PartsBeyondTheBoundAreRefusedWithTheirCall) {
  wait_loaded("main");
  // The bound is 1048576 bytes. Five parts of 200000 make 1000000 and are held; the sixth would
  // make 1200000, so the whole call is dropped, and the seventh is told the same reason. The
  // 1500000 characters of `big` are too many by themselves, while the 1000000 of `fits` pass only
  // if nothing of call 900 is still counted.
  const auto result = js("main", std::string(kPost) +
                                     "const chunk = 'x'.repeat(200000);\n"
                                     "const parts = [];\n"
                                     "for (let i = 0; i < 7; i++) parts.push(await post('\\x01' + '900:' + i + '\\n' + chunk));\n"
                                     "const big = await b.invoke('echo', {text: 'y'.repeat(1500000)}).catch((e) => 'rejected: ' + e);\n"
                                     "const fits = await b.invoke('echo', {tag: 'fits', text: 'z'.repeat(1000000)});\n"
                                     "return {parts, big, fits: fits.text.length};");
  const std::string bound = "the unfinished calls of this window would hold more than 1 MB";
  EXPECT_EQ(result["parts"], (Json{nullptr, nullptr, nullptr, nullptr, nullptr, "error: long call 900 was dropped: " + bound,
                                   "error: long call 900 was dropped: " + bound}));
  EXPECT_EQ(result["big"], "rejected: long call 1 was dropped: " + bound);
  // What the refused calls held is free again.
  EXPECT_EQ(result["fits"], 1000000);
  EXPECT_EQ(shell_->held_call_bytes("main"), 0u);
  EXPECT_EQ(commands_->tags, (std::vector<std::string>{"fits"}));
}

class IdleCalls : public BoundedCalls {
 protected:
  // Short enough to wait for, and scaled so that a slow machine gets more time.
  std::chrono::milliseconds idle_limit() const override { return test_support::scaled(std::chrono::seconds(1)); }
};

TEST_F(IdleCalls, ACallWhosePartsStopComingIsDropped) {
  wait_loaded("main");
  // Taken as the first part of a call (more to come), then given up once the limit has passed.
  EXPECT_EQ(js("main", std::string(kPost) + "return await post('\\x01' + '901:0\\n' + '{\"cmd\":\"echo\"');"), nullptr);
  // The page sends nothing meanwhile, so the held bytes can fall to zero only because the time ran
  // out.
  ASSERT_TRUE(wait_until([&] { return shell_->held_call_bytes("main") == 0; }));
  const auto limit = idle_limit().count();
  // Follows the wording of the shell's message: a limit of 2000 ms is written "2 s", and one of
  // 1500 ms stays "1500 ms". Scaling can produce either kind.
  const auto said = limit % 1000 == 0 ? fmt::format("{} s", limit / 1000) : fmt::format("{} ms", limit);
  // Here the marker is \x02, which ends a call. Joined to the first part, the text would be the
  // complete call {"cmd":"echo","args":{}}, yet it comes too late, and the answer gives the reason
  // for the drop, not a complaint about order.
  EXPECT_EQ(js("main", std::string(kPost) + "return await post('\\x02' + '901:1\\n' + ',\"args\":{}}');"),
            "error: long call 901 was dropped: no part of it came for " + said);
  EXPECT_TRUE(commands_->tags.empty());
}

TEST_F(DesktopTest, EventsReachEveryWindowFromAnyThread) {
  for (const char* label : {"main", "overlay"}) {
    wait_loaded(label);
    // The list and the stop function are put on the window object because each js() call runs as a
    // function of its own, whose locals are gone when it returns.
    js(label, "window.heard = []; window.stop = await window.__TALLOWMERE__.listen('ping', (e) => window.heard.push(e.payload)); return true;");
  }
  // The event is sent from a thread that has ended before the pages are asked. The shell pointer
  // is copied into the lambda, so the thread does not reach into the fixture.
  std::thread([shell = shell_] { shell->emit("ping", Json{{"n", 1}}); }).join();
  for (const char* label : {"main", "overlay"}) {
    EXPECT_TRUE(wait_until([&] { return js(label, "return window.heard.length;") == 1; })) << label;
    EXPECT_EQ(js(label, "return window.heard[0];"), (Json{{"n", 1}})) << label;
  }
  // One window only, after the other stopped listening.
  js("main", "window.stop(); return true;");
  ASSERT_TRUE(shell_->emit_to("overlay", "ping", 2));
  EXPECT_TRUE(wait_until([&] { return js("overlay", "return window.heard.length;") == 2; }));
  // Checked after the overlay has received its second event, so an event wrongly sent to this page
  // as well would have had time to arrive.
  EXPECT_EQ(js("main", "return window.heard.length;"), 1);
  EXPECT_FALSE(shell_->emit_to("nobody", "ping", 3));
}

TEST_F(DesktopTest, RefusedShellOperationBesideAnOwnCommand) {
  wait_loaded("main");
  // The refusal depends on the operation, not on the page: the same window may not close itself
  // but may set its size and ask whether it is visible. An own command with "quit" in its
  // arguments is not mistaken for a shell operation.
  const auto result = js("main",
                         "const b = window.__TALLOWMERE__;\n"
                         "let closed = null; try { await b.window.close(); } catch (e) { closed = e; }\n"
                         "const own = await b.invoke('echo', {quit: true});\n"
                         "await b.window.setSize(300, 380);\n"
                         "return {closed, own, visible: await b.window.isVisible()};");
  EXPECT_EQ(result["closed"], std::string(config::access::kRefusal));
  EXPECT_EQ(result["own"], (Json{{"quit", true}}));
  EXPECT_EQ(result["visible"], false);
  EXPECT_TRUE(shell_->has_window("main"));
}

// A copy button's page awaits a command before it writes the clipboard; by then the web
// view no longer takes the write as the user's, and the shell's clipboard does it.
TEST_F(DesktopTest, PagesWriteTheClipboardThroughTheShellAfterACommand) {
  wait_loaded("main");
  const auto web = js("main",
                      "const b = window.__TALLOWMERE__;\n"
                      "await b.invoke('later');\n"
                      "let web = 'written';\n"
                      "try { await navigator.clipboard.writeText('from the web view'); } catch (e) { web = e.name; }\n"
                      "await b.clipboard.writeText('Tallowmere Diagnostics\\n\\u2026');\n"
                      "return web;");
  EXPECT_EQ(web, "NotAllowedError");
  // Waits until the clipboard's owner has delivered the text and returns a copy that the caller
  // frees, or null if there is none, which the string comparison reports as a failure.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(text, "Tallowmere Diagnostics\n\u2026");
  g_free(text);
}

TEST_F(DesktopTest, UnknownLabelGetsCommandsButNoShellOperations) {
  platform::shell::WindowOptions options;
  // What a page may ask of the shell goes by its window's label, and no rule grants this one
  // anything. Own commands still work.
  options.label = "stranger";
  options.url = "index.html";
  options.visible = false;
  ASSERT_TRUE(shell_->create_window(options));
  wait_loaded("stranger");
  // The calls are wrapped in functions so that each is made only when its turn comes and its
  // refusal is caught separately. A call that is allowed leaves null in the list, which the
  // comparison with five refusals would show.
  const auto result = js("stranger",
                         "const b = window.__TALLOWMERE__;\n"
                         "const own = await b.invoke('echo', {from: 'stranger'});\n"
                         "const refused = [];\n"
                         "for (const call of [() => b.window.hide(), () => b.listen('ping', () => {}),\n"
                         "                    () => b.dialog.message('hi'), () => b.process.exit(3),\n"
                         "                    () => b.clipboard.writeText('x')]) {\n"
                         "  try { await call(); refused.push(null); } catch (e) { refused.push(e); }\n"
                         "}\n"
                         "return {own, refused};");
  EXPECT_EQ(result["own"], (Json{{"from", "stranger"}}));
  const std::string refusal(config::access::kRefusal);
  EXPECT_EQ(result["refused"], (Json{refusal, refusal, refusal, refusal, refusal}));
  EXPECT_EQ(commands_->echo_label, "stranger");
  EXPECT_FALSE(shell_->exit_requested());
}

TEST_F(DesktopTest, NavigationStaysOnOurPages) {
  wait_loaded("main");
  test_support::LogCapture log;
  // Copied, because the view owns the string it returns and may replace it when its address
  // changes.
  const auto before = std::string(webkit_web_view_get_uri(shell_->web_view("main")));
  js("main", "const a = document.createElement('a'); a.href = 'http://127.0.0.1:8123/elsewhere'; document.body.append(a); a.click(); return true;");
  // The click only starts the navigation. Comparing the address straight away would pass before
  // the shell had decided, so the log line of the refusal is awaited first.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& line : log.lines()) {
      if (line.message.find("refused to leave its pages for http://127.0.0.1:8123/elsewhere") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(webkit_web_view_get_uri(shell_->web_view("main")), before);
  // Opening a second window is refused even for an address of our own scheme; the page gets null.
  EXPECT_EQ(js("main", "return window.open('tallowmere://localhost/index.html');"), nullptr);
  EXPECT_EQ(js("main", "return !!window.__TALLOWMERE__ && location.protocol;"), "tallowmere:");
}

// Adds a page that may fetch local files, and a set of them: one with known content, an image, a
// file outside the home folder and a link inside it that leads there.
class AssetScheme : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    home_ = fs::canonical(g_get_home_dir());
    fs::create_directories(home_ / "media");
    content_.resize(4096);
    // Repeats the alphabet, so a range that starts at the wrong offset gives different text:
    // offset 100 is 'w', since 100 % 26 = 22.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    std::ofstream(home_ / "media" / "take one.txt", std::ios::binary) << content_;
    outside_ = test_support::test_root() / "outside.txt";
    std::ofstream(outside_) << "secret";
    // Creating a link fails if the name is taken, and every test of this fixture runs this setup.
    // The removal takes away the link itself, not the file it points to.
    fs::remove(home_ / "media" / "link-out.txt");
    fs::create_symlink(outside_, home_ / "media" / "link-out.txt");
    fs::copy_file(fs::path(TALLOWMERE_SOURCE_ROOT) / "src/hotkey/assets/tray-idle.png", home_ / "media" / "icon.png",
                  fs::copy_options::overwrite_existing);

    // A page of our origin without the policy, so that it may fetch local files.
    offscreen_ = gtk_offscreen_window_new();
    // Built on the shell's own web context, so that the schemes registered there answer this view
    // too, although it belongs to none of the shell's windows.
    probe_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(shell_->web_context()));
    gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(probe_));
    gtk_widget_show_all(offscreen_);
    webkit_web_view_load_html(probe_, "<html><body>probe</body></html>", "tallowmere://localhost/probe.html");
    ASSERT_TRUE(wait_until([&] { return !webkit_web_view_is_loading(probe_); }));
  }
  void TearDown() override {
    // Destroyed before the base fixture is torn down, since the view inside was made from the
    // shell's web context.
    gtk_widget_destroy(offscreen_);
    DesktopTest::TearDown();
  }
  Json fetch(const fs::path& path, const std::string& range = "") {
    const auto url = run_js(probe_, "return window.__TALLOWMERE__ ? 'bridge' : 'none';");
    // The whole path is escaped, slashes included, so "/a/.." travels as "%2Fa%2F..". The URL
    // parser then sees no ".." segment to resolve, and the scheme handler gets the path as the
    // test wrote it. A fetch that throws comes back as an object with `error` and no status.
    std::string body = "const headers = " + (range.empty() ? std::string("{}") : "{Range: " + js_string(range) + "}") +
                       ";\ntry {\n  const r = await fetch(" +
                       js_string("asset://localhost/" + std::string(g_uri_escape_string(path.c_str(), nullptr, FALSE))) +
                       ", {headers});\n"
                       "  return {status: r.status, range: r.headers.get('content-range'), body: await r.text()};\n"
                       "} catch (e) { return {error: String(e)}; }";
    auto result = run_js(probe_, body);
    EXPECT_TRUE(result) << result.error();
    // A failed script has been reported above; the null value lets the test go on to its own
    // comparisons instead of reading a result that is not there.
    return result ? *result : Json();
  }
  fs::path home_;
  fs::path outside_;
  std::string content_;
  GtkWidget* offscreen_ = nullptr;
  WebKitWebView* probe_ = nullptr;
};

TEST_F(AssetScheme, FilesUnderHomeLoadWithRanges) {
  const auto whole = fetch(home_ / "media" / "take one.txt");
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["body"], content_);
  const auto part = fetch(home_ / "media" / "take one.txt", "bytes=100-199");
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(part["range"], "bytes 100-199/4096");
  // Both ends of a byte range are included, so 100-199 is 100 bytes. The open range from 4000 runs
  // to the end of the 4096 bytes, which leaves 96.
  EXPECT_EQ(part["body"], content_.substr(100, 100));
  const auto tail = fetch(home_ / "media" / "take one.txt", "bytes=4000-");
  EXPECT_EQ(tail["status"], 206);
  EXPECT_EQ(tail["body"], content_.substr(4000));

  // A real page loads an image from there under its policy.
  wait_loaded("main");
  const auto loaded = js("main",
                         "return await new Promise((resolve) => {\n"
                         "  const img = new Image();\n"
                         "  img.onload = () => resolve(img.naturalWidth);\n"
                         "  img.onerror = () => resolve('refused');\n"
                         "  img.src = window.__TALLOWMERE__.convertFileSrc(" +
                             js_string((home_ / "media" / "icon.png").string()) + ");\n"
                         "});");
  // The image's natural width is known only after decoding, so 36 shows that the bytes arrived
  // whole; an error would give the text "refused".
  EXPECT_EQ(loaded, 36);
}

TEST_F(AssetScheme, FilesOutsideHomeAreRefused) {
  // Different ways out of the home folder: a plain outside path, ".." climbing one and two levels
  // above it, a link that lies inside but leads outside, and a system file. All get 403, whether
  // or not the file exists.
  for (const auto& path : {outside_, home_ / ".." / outside_.filename(), home_ / "media" / ".." / ".." / ".." / "outside.txt",
                           home_ / "media" / "link-out.txt", fs::path("/etc/hostname")}) {
    const auto answer = fetch(path);
    EXPECT_EQ(answer["status"], 403) << path;
    EXPECT_NE(answer["body"], "secret") << path;
  }
}

TEST_F(DesktopTest, OverlayNeverTakesTheFocusFromAnotherProgram) {
  const auto ready = test_support::test_root() / "holder-ready";
  const auto holder = test_support::bin_dir() / "tallowmere_focus_holder";
  // The holder is a separate process, so its window belongs to another X client, as the program a
  // user dictates into would.
  auto child = common::process::Child::spawn(
      {holder.string(), ready.string()},
      {.stdout_mode = common::process::Stream::Null, .stderr_mode = common::process::Stream::Inherit});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    const auto size = fs::file_size(ready, ec);
    // The file can exist before the window id has been written to it, so an empty one does not
    // count as ready. The error check covers the time before it exists, when the size returned is
    // meaningless.
    return !ec && size > 0;
  }));
  unsigned long holder_window = 0;
  std::ifstream(ready) >> holder_window;
  // The starting point of the test: unless the other program has the focus now, the check at the
  // end would prove nothing.
  ASSERT_EQ(x_input_focus(), holder_window);

  wait_loaded("overlay");
  js("overlay", "window.presses = 0; addEventListener('mousedown', () => window.presses++); return true;");
  ASSERT_TRUE(shell_->set_window_position("overlay", {400, 300}));
  ASSERT_TRUE(shell_->show_window("overlay"));
  // Even an explicit request to focus the overlay is accepted by the shell, yet must leave the
  // keyboard with the other program.
  ASSERT_TRUE(shell_->focus_window("overlay"));
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->gtk_window("overlay"))); }));
  // Click it, as a user would while dictating into the other program.
  int ox = 0;
  int oy = 0;
  // Clicks are made in screen coordinates, so the window's origin is added to the offset: at
  // 400,300 the click lands on 520,324.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_->gtk_window("overlay"))), &ox, &oy);
  // A click that comes before the window takes the pointer's input is lost: click
  // again, now and then, until the page has seen one.
  auto last_click = std::chrono::steady_clock::time_point{};
  EXPECT_TRUE(wait_until([&] {
    if (js("overlay", "return window.presses;") != 0) return true;
    if (std::chrono::steady_clock::now() - last_click > std::chrono::seconds(1)) {
      x_click(ox + 120, oy + 24);
      last_click = std::chrono::steady_clock::now();
    }
    return false;
  }));
  // Read only after the page has counted a press, so the click is known to have reached the
  // overlay without moving the focus.
  EXPECT_EQ(x_input_focus(), holder_window);
  child->signal(SIGTERM);
  child->wait_for(std::chrono::seconds(10));
}

TEST_F(DesktopTest, ScreenshotOfEachConfiguredWindow) {
  const fs::path folder = TALLOWMERE_ARTEFACT_DIR;
  for (const char* label : {"main", "overlay"}) {
    wait_loaded(label);
    ASSERT_TRUE(shell_->set_window_position(label, {100, 100}));
    ASSERT_TRUE(shell_->show_window(label));
    GtkWidget* window = GTK_WIDGET(shell_->gtk_window(label));
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(window); }));
    // The popover has drawn its panel (the idle overlay draws nothing), and two frames
    // went by on screen.
    if (std::string_view(label) == "main") {
      EXPECT_TRUE(wait_until([&] {
        // A page without a root element counts as drawn, because there is nothing to wait for.
        return js(label, "const root = document.getElementById('root'); return !root || root.innerHTML.length > 0;") ==
               true;
      }));
    }
    js(label, "await document.fonts.ready;"
              "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    const auto xid = fmt::format("{}", x_window_id(window));
    const auto file = (folder / fmt::format("window-{}.png", label)).string();
    // The array only borrows the characters of xid and file, so both strings have to outlive the
    // spawn call.
    const gchar* argv[] = {"import", "-window", xid.c_str(), file.c_str(), nullptr};
    gint status = 1;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             nullptr, nullptr, &status, nullptr));
    // The spawn succeeding means only that the program could be started; whether it took the
    // picture is told by its exit status, which starts as 1 so that an unset value does not pass.
    EXPECT_EQ(status, 0) << label;
    EXPECT_GT(fs::file_size(file), 0u) << file;
    // Both windows are placed at the same spot, so the first is hidden before the second is
    // photographed.
    ASSERT_TRUE(shell_->hide_window(label));
  }
}

}  // namespace
}  // namespace desktop_test
