// The command layer as the pages meet it, for tests: a display-less shell, fake
// platform services, a fresh product folder (real settings file and SQLite database),
// start-up run on the shell's main thread, and calls answered through the dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/test_env.hpp"

namespace app_test {

// A delayed task as the app asked for it. Nothing here waits for the delay: the entry stays parked
// until a test takes it and runs the task itself.
struct Timer {
  std::chrono::milliseconds delay;
  std::function<void()> task;
};

// Choices fixed before the app exists, because start-up already uses them; the fakes that a test
// may alter later are public members of CommandHost instead.
struct HostOptions {
  // Compared as exact text by both shortcut services, so "ctrl+shift+k" refuses neither
  // "Ctrl+Shift+K" nor the same keys written in another order.
  std::set<std::string> refused_shortcuts;
  bool open_history_fails = false;
  // Run before start-up, with the product folder already chosen (write settings, recovery folders).
  std::function<void()> before_setup;
  // The sound server's devices (PULSE_SERVER) instead of the scripted `input_devices`.
  bool real_input_devices = false;
};

class CommandHost {
 public:
  explicit CommandHost(HostOptions options = {}) : options_(std::move(options)) {
    // Shared by all hosts of the process, so each gets its own folder (config-0, config-1, ...)
    // and starts without the settings of the one before.
    static std::atomic<int> counter{0};
    config_dir_ = test_support::test_root() / ("config-" + std::to_string(counter++));
    std::filesystem::create_directories(config_dir_);
    ::setenv("XDG_CONFIG_HOME", config_dir_.c_str(), 1);
    // Runs after XDG_CONFIG_HOME is set, so paths asked for inside the hook already lead into this
    // host's folder, and before setup, which then finds what the hook wrote.
    if (options_.before_setup) options_.before_setup();

    shell = std::make_shared<platform::fake::FakeShell>();
    autostart = std::make_shared<platform::fake::FakeAutostart>();
    app::Services services = app::make_default_services();
    services.autostart = autostart;
    // The attempt is noted before the refusal is decided, so a test can tell a refused
    // registration from one that was not tried. The registered shortcut moves only on success.
    services.register_shortcut = [this](std::string_view shortcut) -> app::VoidResult {
      std::lock_guard lock(mutex_);
      attempted_shortcuts.emplace_back(shortcut);
      if (options_.refused_shortcuts.contains(std::string(shortcut))) {
        return std::unexpected(fmt::format("failed to register shortcut: {} is taken", shortcut));
      }
      registered_shortcut = std::string(shortcut);
      return {};
    };
    // A refusal returns before the assignment, so the shortcut registered earlier stays in force.
    services.change_shortcut = [this](std::string_view, std::string_view next) -> app::VoidResult {
      std::lock_guard lock(mutex_);
      if (options_.refused_shortcuts.contains(std::string(next))) {
        return std::unexpected(fmt::format("failed to register shortcut: {} is taken", next));
      }
      registered_shortcut = std::string(next);
      return {};
    };
    services.is_accessibility_trusted = [] { return true; };
    services.request_accessibility_trust = [] { return true; };
    services.open_settings_pane = [this](platform::settings_panes::Pane pane) {
      std::lock_guard lock(mutex_);
      opened_panes.push_back(pane);
    };
    // The search is recorded even when it then fails for want of a software centre.
    services.search_software_centre = [this](std::string_view package) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      searched_packages.emplace_back(package);
      if (!has_software_centre) return std::unexpected(fmt::format("no software centre to install {} with", package));
      return {};
    };
    if (!options_.real_input_devices) {
      // Returns a copy made under the lock, so a test may change the scripted list between calls.
      services.input_devices = [this] {
        std::lock_guard lock(mutex_);
        return input_devices;
      };
    }
    services.os_description = [] { return std::string("Test OS 1 (x86_64)"); };
    // Parks the task instead of starting a timer, which keeps delayed work out of a test until
    // take_timers hands it over.
    services.run_after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      std::lock_guard lock(mutex_);
      timers.push_back({delay, std::move(task)});
    };
    services.fetch_vad_model = nullptr;
    if (options_.open_history_fails) {
      services.open_history = []() -> std::expected<history::HistoryStore, std::string> {
        return std::unexpected(std::string("failed to open database: unable to open database file"));
      };
    }
    services.position_subtitle_window = [this](platform::shell::Shell&, std::string_view position) {
      std::lock_guard lock(mutex_);
      subtitle_positions.emplace_back(position);
    };
    services.log_file = test_support::test_root() / "state" / "Tallowmere.log";
    // The services are moved into the app here, so every replacement above has to be in place by
    // this line.
    app = app::App::create(shell, std::move(services));
    dispatcher = std::make_unique<app::commands::Dispatcher>(app, app::commands::build_command_table());
    // Both windows exist, hidden, before setup runs. The label "main" is also the one that send()
    // gives as the caller of each command.
    for (const char* label : {"main", "overlay"}) {
      platform::shell::WindowOptions window{.label = label, .url = "index.html", .visible = false};
      platform::shell::call(*shell, [&] { (void)shell->create_window(window); });
    }
    // The outcome is kept instead of asserted, since a fatal gtest assertion cannot be used in a
    // constructor. Tests check `started` before anything else.
    started = platform::shell::call(*shell, [this] { return app::startup::setup(*app); });
  }

  // The dispatcher goes before the app it was built on. Both are released in the body, while the
  // mutex and the lists that the service callbacks reach through `this` still exist.
  ~CommandHost() {
    dispatcher.reset();
    app.reset();
  }

  // One call as a page makes it, without waiting: calls sent one after another reach
  // the dispatcher in that order.
  std::future<platform::shell::InvokeResult> send(std::string command, std::string args_json = "{}") {
    // Held by shared pointer because both the posted task and the reply callback need the promise
    // after send() has returned.
    auto promise = std::make_shared<std::promise<platform::shell::InvokeResult>>();
    auto answer = promise->get_future();
    auto replies = std::make_shared<std::atomic<int>>(0);
    shell->post([this, command = std::move(command), args = std::move(args_json), promise, replies]() mutable {
      dispatcher->invoke({"main", command, std::move(args)}, [promise, replies](platform::shell::InvokeResult result) {
        // fetch_add returns the count before the addition, so the first reply sees 0 and fulfils
        // the promise. A second set_value would throw, so a repeated reply is reported as a test
        // failure instead.
        if (replies->fetch_add(1) == 0) promise->set_value(std::move(result));
        else ADD_FAILURE() << "a call was answered twice";
      });
    });
    return answer;
  }

  // One call as a page makes it; waits for the answer (a generous limit).
  platform::shell::InvokeResult call(std::string command, std::string args_json = "{}") {
    return answer_of(send(std::move(command), std::move(args_json)));
  }

  // Takes the future by value because its result can be fetched only once. A timeout is recorded
  // as a failure and also returned as an error, so the caller goes on instead of hanging.
  static platform::shell::InvokeResult answer_of(std::future<platform::shell::InvokeResult> answer) {
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::unexpected(std::string("no answer"));
    }
    return answer.get();
  }

  std::string error_of(std::string command, std::string args_json = "{}") {
    auto result = call(std::move(command), std::move(args_json));
    // The streamed message is evaluated only when the expectation fails, that is when `result`
    // does hold a value, so the dereference is valid there. An unexpected success returns an empty
    // string.
    EXPECT_FALSE(result) << common::json::dump_compact(*result);
    return result ? std::string() : result.error();
  }

  common::json::Json value_of(std::string command, std::string args_json = "{}") {
    auto result = call(std::move(command), std::move(args_json));
    // As in error_of, error() is read only when there is one. On failure the caller gets a null
    // Json and the test continues.
    EXPECT_TRUE(result) << result.error();
    return result ? *result : common::json::Json();
  }

  std::vector<Timer> take_timers() {
    std::lock_guard lock(mutex_);
    // Empties the list in the same locked step, so each timer is handed out once and a later call
    // returns only what was parked since.
    return std::exchange(timers, {});
  }

  // Waits until `done` holds (polled; a generous limit).
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it is checked at least once, even with a
    // limit of zero.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  const std::filesystem::path& config_dir() const { return config_dir_; }
  std::filesystem::path settings_file() const { return config_dir_ / "Tallowmere" / "settings.json"; }

  std::shared_ptr<platform::fake::FakeShell> shell;
  std::shared_ptr<platform::fake::FakeAutostart> autostart;
  std::shared_ptr<app::App> app;
  std::unique_ptr<app::commands::Dispatcher> dispatcher;
  // Holds the error text when start-up failed.
  std::expected<void, std::string> started;

  // Guards the recorded lists and scripted values below, which the service callbacks may touch
  // from other threads. It is public so that a test can lock it when it reads while the app is
  // still working.
  std::mutex mutex_;
  std::vector<std::string> attempted_shortcuts;
  // Empty until a registration or a change succeeds.
  std::optional<std::string> registered_shortcut;
  std::vector<platform::settings_panes::Pane> opened_panes;
  std::vector<std::string> searched_packages;
  bool has_software_centre = true;
  // Handed out only while `real_input_devices` is false.
  std::vector<std::string> input_devices{"Desk Microphone"};
  std::vector<std::string> subtitle_positions;
  std::vector<Timer> timers;

 private:
  HostOptions options_;
  std::filesystem::path config_dir_;
};

}  // namespace app_test
