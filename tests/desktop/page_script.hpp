// Waiting on conditions while GTK's main loop runs, and scripts run in a page: for the
// desktop tests and benchmarks.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "common/json.hpp"
#include "support/slowness.hpp"

namespace desktop_test {

using common::json::Json;

// Runs the main loop until `condition` holds; false after `timeout`, scaled by the
// build's slowness.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(timeout);
  // Wakes the loop now and then, so the condition is looked at without a pending event; gone
  // however the wait ends, a condition that throws included.
  struct Ticker {
    guint id = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    ~Ticker() { g_source_remove(id); }
  } ticker;
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  return met;
}

inline constexpr std::string_view kScriptTimedOut = "script timed out";

// Runs `body` as the body of an async function in the page of `view`; its result comes
// back as JSON (undefined as null). A thrown value fails the call with its text; a page
// that does not answer within `timeout` (scaled) fails it with kScriptTimedOut.
inline std::expected<Json, std::string> run_js(WebKitWebView* view, const std::string& body,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  // Shared with the callback, which may come after the wait gave up, or never.
  struct Result {
    bool done = false;
    std::expected<Json, std::string> value = Json();
  };
  auto result = std::make_shared<Result>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> owner(static_cast<std::shared_ptr<Result>*>(data));
        auto& out = **owner;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          out.value = std::unexpected(std::string(error ? error->message : "script failed"));
          if (error) g_error_free(error);
        } else {
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            if (text) {
              auto parsed = common::json::parse(text);
              out.value = parsed ? *parsed : Json();
            }
            g_free(text);
          }
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!wait_until([&] { return result->done; }, timeout)) return std::unexpected(std::string(kScriptTimedOut));
  return result->value;
}

}  // namespace desktop_test
