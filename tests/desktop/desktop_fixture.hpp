// What the desktop tests share: a GTK shell with the packaged configuration and a
// test command table, waiting on conditions while the main loop runs, and scripts run
// in a page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell_config.hpp"
#include "common/json.hpp"
#include "desktop/page_script.hpp"
#include "platform/desktop/gtk_shell.hpp"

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

  // The page of `label` has loaded and its bridge is there.
  void wait_loaded(std::string_view label) {
    auto* view = shell_->web_view(label);
    ASSERT_NE(view, nullptr) << label;
    const bool loaded = wait_until([&] {
      if (webkit_web_view_is_loading(view)) return false;
      auto ready = run_js(view, "return document.readyState === 'complete' && !!window.__TALLOWMERE__;");
      return ready && *ready == true;
    });
    ASSERT_TRUE(loaded) << label << " did not load";
  }

  Json js(std::string_view label, const std::string& body) {
    auto* view = shell_->web_view(label);
    EXPECT_NE(view, nullptr) << label;
    if (!view) return Json();
    auto result = run_js(view, body);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  std::shared_ptr<GtkShell> shell_;
  std::shared_ptr<TestCommands> commands_;
};

}  // namespace desktop_test
