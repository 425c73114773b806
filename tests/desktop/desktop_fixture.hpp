// What the desktop tests share: a GTK shell with the packaged configuration and a
// test command table, waiting on conditions while the main loop runs, and scripts run
// in a page.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell_config.hpp"
#include "common/json.hpp"
#include "desktop/page_script.hpp"
#include "platform/desktop/gtk_shell.hpp"
#include "support/log_capture.hpp"
#include "support/proc_stat.hpp"

namespace desktop_test {

using common::json::Json;
using platform::desktop::GtkShell;

// "echo" answers its arguments, "fail" fails with a fixed text, "later" answers from
// another thread; anything else is unknown.
class TestCommands final : public platform::shell::CommandHandler {
 public:
  void invoke(platform::shell::InvokeRequest request, platform::shell::InvokeReply reply) override {
    last_label = request.window_label;
    ++calls;
    if (request.command == "echo") {
      // The real pages of other windows call their own commands meanwhile; only the
      // test's own calls say which window asked.
      echo_label = request.window_label;
      auto args = request.args_json.empty() ? Json() : common::json::parse(request.args_json).value_or(Json());
      // The order the calls reached us in, by the tags a test gives them.
      if (args.is_object() && args.contains("tag") && args["tag"].is_string()) tags.push_back(args["tag"]);
      return reply(args);
    }
    if (request.command == "fail") return reply(std::unexpected("it failed on purpose"));
    if (request.command == "later") {
      std::thread([reply = std::move(reply)] { reply(Json("from a worker")); }).detach();
      return;
    }
    reply(std::unexpected("unknown command: " + request.command));
  }
  std::string last_label;
  std::string echo_label;
  std::vector<std::string> tags;
  int calls = 0;
};

// Thrown when a page is known not to work (it did not load, or stopped answering): the test
// stops there, after a failure that says what the view was doing, instead of waiting on it again.
class PageFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DesktopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    shell_ = std::make_shared<GtkShell>(nullptr, shell_config());
    commands_ = std::make_shared<TestCommands>();
    shell_->set_command_handler(commands_);
    ASSERT_TRUE(shell_->create_configured_windows());
  }

  void TearDown() override {
    shell_.reset();
    // Let the views go before the next test's shell starts.
    wait_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
  }

  virtual platform::desktop::ShellConfig shell_config() const { return app::shell_config(); }

  // The page of `label` has loaded and its bridge is there; otherwise the test fails and stops.
  void wait_loaded(std::string_view label, std::source_location where = std::source_location::current()) {
    auto* view = shell_->web_view(label);
    if (!view) stop(where, fmt::format("there is no window {}", label));
    constexpr auto kWait = std::chrono::seconds(60);
    const auto deadline = std::chrono::steady_clock::now() + kWait;  // unscaled: each wait scales its own
    bool answered = true;
    const bool loaded = wait_until(
        [&] {
          if (webkit_web_view_is_loading(view)) return false;
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          auto ready = run_js(view, "return document.readyState === 'complete' && !!window.__TALLOWMERE__;",
                              std::max(left, std::chrono::milliseconds(1000)));
          answered = ready || ready.error() != kScriptTimedOut;
          return !answered || (ready && *ready == true);
        },
        kWait);
    if (!loaded || !answered) {
      stop(where, fmt::format("{} did not load within {} s: {}", label,
                              std::chrono::duration_cast<std::chrono::seconds>(test_support::scaled(kWait)).count(),
                              describe(label)));
    }
  }

  // Runs `body` in the page of `label` (see run_js); a page that does not answer stops the test.
  Json js(std::string_view label, const std::string& body,
          std::source_location where = std::source_location::current()) {
    auto* view = shell_->web_view(label);
    if (!view) stop(where, fmt::format("there is no window {}", label));
    auto result = run_js(view, body);
    if (!result && result.error() == kScriptTimedOut) {
      stop(where, fmt::format("the page of {} did not answer a script: {}", label, describe(label)));
    }
    if (!result) ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << label << ": " << result.error();
    return result ? *result : Json();
  }

  // What is known of the view of `label` and of the web processes, and what the shell said of it.
  std::string describe(std::string_view label) const {
    auto* view = shell_->web_view(label);
    if (!view) return "no view";
    const char* uri = webkit_web_view_get_uri(view);
    std::string out = fmt::format("its view shows \"{}\", {}loading ({:.0f}%), its web process {}", uri ? uri : "",
                                  webkit_web_view_is_loading(view) ? "" : "not ",
                                  100 * webkit_web_view_get_estimated_load_progress(view),
                                  webkit_web_view_get_is_web_process_responsive(view) ? "answers" : "does not answer");
    std::string processes;
    for (long child : test_support::child_processes(::getpid())) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (!name.starts_with("WebKit")) continue;
      const auto stat = test_support::proc_stat(child);
      processes += fmt::format("{}{} {} (state {}, {:.1f} s of CPU)", processes.empty() ? "" : ", ", name, child,
                               stat ? stat->state : '?', stat ? stat->cpu_seconds : 0.0);
    }
    out += "; WebKit's processes here: " + (processes.empty() ? std::string("none") : processes);
    for (const auto& line : log_.lines()) {
      if (line.target == "tallowmere::shell") out += "; the shell said: " + line.message;
    }
    return out;
  }

  std::shared_ptr<GtkShell> shell_;
  std::shared_ptr<TestCommands> commands_;

 private:
  [[noreturn]] static void stop(const std::source_location& where, const std::string& what) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << what;
    throw PageFailed("the test stops here: " + what.substr(0, what.find(':')));
  }

  test_support::LogCapture log_;
};

}  // namespace desktop_test
