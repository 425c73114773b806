// A command's round trip from a page through the bridge and back: 1,000 calls of a
// command that answers at once, timed in the page in batches (its clock has a
// resolution of one millisecond). Then large calls (an object of 100,000 keys, a
// 100 MB text, 20 MB of bytes as a JSON array) to a command that answers without
// reading its arguments, as the command layer hands them to a worker: the time to the
// answer, and the longest the main loop went without running meanwhile. Run inside a
// desktop session:
//   tests/support/desktop-session.sh build/bin/desktop_bridge_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/shell_config.hpp"
#include "desktop/page_script.hpp"
#include "platform/desktop/gtk_shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// "echo" answers its arguments; "sink" answers null without reading them.
class Echo final : public platform::shell::CommandHandler {
 public:
  void invoke(platform::shell::InvokeRequest request, platform::shell::InvokeReply reply) override {
    if (request.command == "sink") return reply(nullptr);
    reply(request.args_json.empty() ? common::json::Json() : common::json::parse(request.args_json).value_or(nullptr));
  }
};

// Ticks on the main loop every millisecond and keeps the longest gap between ticks.
class MainLoopGaps {
 public:
  MainLoopGaps() : last_(Clock::now()), source_(g_timeout_add(1, tick, this)) {}
  ~MainLoopGaps() { g_source_remove(source_); }
  double longest_ms() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<MainLoopGaps*>(data);
    const auto now = Clock::now();
    self->longest_ = std::max(self->longest_, now - self->last_);
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  Clock::time_point last_;
  Clock::duration longest_{};
  guint source_;
};

bool large_call(WebKitWebView* view, const char* name, const char* prepare) {
  if (auto prepared = desktop_test::run_js(view, prepare); !prepared) {
    std::fprintf(stderr, "%s: %s\n", name, prepared.error().c_str());
    return false;
  }
  const auto start = Clock::now();
  MainLoopGaps gaps;
  auto answer = desktop_test::run_js(view, "return await window.__TALLOWMERE__.invoke('sink', window.largeArgs);");
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer) {
    std::fprintf(stderr, "%s: %s\n", name, answer.error().c_str());
    return false;
  }
  std::printf("%s: answered in %.1f ms, longest main-loop gap %.1f ms\n", name, elapsed, gaps.longest_ms());
  desktop_test::run_js(view, "window.largeArgs = null; return true;");
  return true;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto shell = std::make_shared<platform::desktop::GtkShell>(nullptr, app::shell_config());
  shell->set_command_handler(std::make_shared<Echo>());
  if (!shell->create_configured_windows()) return 1;
  auto* view = shell->web_view("main");
  desktop_test::wait_until([&] {
    if (webkit_web_view_is_loading(view)) return false;
    auto ready = desktop_test::run_js(view, "return document.readyState === 'complete' && !!window.__TALLOWMERE__;");
    return ready && *ready == true;
  });
  auto result = desktop_test::run_js(view,
                                     "const b = window.__TALLOWMERE__;\n"
                                     "for (let i = 0; i < 50; i++) await b.invoke('echo', {i});\n"
                                     "// The page clock ticks in whole milliseconds: time batches of 100 calls.\n"
                                     "const batches = [];\n"
                                     "const begin = performance.now();\n"
                                     "for (let batch = 0; batch < 10; batch++) {\n"
                                     "  const start = performance.now();\n"
                                     "  for (let i = 0; i < 100; i++) await b.invoke('echo', {i, text: 'round trip'});\n"
                                     "  batches.push((performance.now() - start) / 100);\n"
                                     "}\n"
                                     "const total = performance.now() - begin;\n"
                                     "batches.sort((x, y) => x - y);\n"
                                     "return {median: (batches[4] + batches[5]) / 2, min: batches[0], max: batches[9], mean: total / 1000};");
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::printf("command round trip, 1000 calls in 10 batches of 100 (ms per call): median %.3f, min %.3f, max %.3f, "
              "mean %.3f\n",
              (*result)["median"].get<double>(), (*result)["min"].get<double>(), (*result)["max"].get<double>(),
              (*result)["mean"].get<double>());

  const bool large =
      large_call(view, "object of 100,000 keys",
                 "const args = {}; for (let i = 0; i < 100000; i++) args['key' + i] = i;"
                 "window.largeArgs = args; return true;") &&
      large_call(view, "100 MB text", "window.largeArgs = {id: 'x'.repeat(100 * 1000 * 1000)}; return true;") &&
      large_call(view, "20 MB of bytes as a JSON array",
                 "const bytes = new Array(20 * 1000 * 1000);"
                 "for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919) % 256;"
                 "window.largeArgs = {fileName: 'long.wav', bytes}; return true;");
  return large ? 0 : 1;
}
