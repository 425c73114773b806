// What the desktop tests share: a GTK shell with the packaged configuration and a
// test command table, waiting on conditions while the main loop runs, and scripts run
// in a page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell_config.hpp"
#include "common/json.hpp"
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
      auto args = request.args_json.empty() ? Json() : common::json::parse(request.args_json).value_or(Json());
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
  int calls = 0;
};

// Runs the main loop until `condition` holds; false after `timeout`.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then, so the condition is looked at without a pending event.
  const guint ticker = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(ticker);
  return met;
}

// Runs `body` as the body of an async function in the page of `view`; its result comes
// back as JSON (undefined as null). A thrown value fails the call with its text.
inline std::expected<Json, std::string> run_js(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::expected<Json, std::string> value = Json();
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          out->value = std::unexpected(std::string(error ? error->message : "script failed"));
          if (error) g_error_free(error);
        } else {
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            if (text) {
              auto parsed = common::json::parse(text);
              out->value = parsed ? *parsed : Json();
            }
            g_free(text);
          }
          g_object_unref(value);
        }
        out->done = true;
      },
      &result);
  if (!wait_until([&] { return result.done; })) return std::unexpected("script timed out");
  return result.value;
}

class DesktopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    shell_ = std::make_shared<GtkShell>(nullptr, app::shell_config());
    commands_ = std::make_shared<TestCommands>();
    shell_->set_command_handler(commands_);
    ASSERT_TRUE(shell_->create_configured_windows());
  }

  void TearDown() override {
    shell_.reset();
    // Let the views go before the next test's shell starts.
    wait_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
  }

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
