// A command's round trip from a page through the bridge and back: 1,000 calls of a
// command that answers at once, timed in the page in batches (its clock has a
// resolution of one millisecond). Run inside a desktop session:
//   tests/support/desktop-session.sh build/bin/desktop_bridge_bench
#include <cstdio>
#include <memory>

#include "app/shell_config.hpp"
#include "desktop/page_script.hpp"
#include "platform/desktop/gtk_shell.hpp"

namespace {

class Echo final : public platform::shell::CommandHandler {
 public:
  void invoke(platform::shell::InvokeRequest request, platform::shell::InvokeReply reply) override {
    reply(request.args_json.empty() ? common::json::Json() : common::json::parse(request.args_json).value_or(nullptr));
  }
};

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
  return 0;
}
