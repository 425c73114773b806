// The real command layer and start-up on the display-less shell, spoken to in JSON
// lines: {"id", "cmd", "args"} in; {"id", "ok": true, "value"} or
// {"id", "ok": false, "error"} out, and {"event", "payload"} for every event. The page
// tests run the pages against it. Log lines go to standard error and the log file.
//
// Environment: TALLOWMERE_CMDHOST_REFUSE_SHORTCUTS (comma-separated shortcuts the fake
// shortcut service refuses), TALLOWMERE_MODEL_BASE_URL (model downloads; without it the
// voice-activity model is not fetched at start).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "platform/fake/fake_shell.hpp"

namespace {

using common::json::Json;

// Held for each line and by the exit listener, so lines from different threads cannot mix and an
// exit cannot cut one short.
std::mutex output_mutex;

// Compact JSON escapes line breaks inside strings, so one value is exactly one line. The flush
// matters because a piped stdout is buffered in blocks, and the reader would otherwise wait for
// its reply.
void write_line(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::string text = common::json::dump_compact(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Splits at commas and skips empty items, so "a,,b," gives a and b. An unset variable refuses
// nothing.
std::set<std::string> refused_shortcuts() {
  std::set<std::string> refused;
  const char* list = std::getenv("TALLOWMERE_CMDHOST_REFUSE_SHORTCUTS");
  if (!list) return refused;
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    if (!item.empty()) refused.emplace(item);
    // After the last item there is no comma; an empty rest ends the loop.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return refused;
}

void install_logging(const std::filesystem::path& file) {
  // The error is ignored on purpose of the code below: if the folder or file cannot be made, the
  // stream is not usable and lines go to standard error alone.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The sink outlives this function and may be copied, so the stream and its mutex are shared
  // rather than captured directly.
  auto stream = std::make_shared<std::ofstream>(file, std::ios::app);
  auto mutex = std::make_shared<std::mutex>();
  common::log::add_sink([stream, mutex](common::log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(*mutex);
    std::string line = fmt::format("[{} {}] {}\n", common::log::level_name(level), target, message);
    std::fputs(line.c_str(), stderr);
    if (*stream) {
      *stream << line;
      // Flushed per line because the program ends through _Exit, which does not flush open
      // streams.
      stream->flush();
    }
  });
}

}  // namespace

int main() {
  auto shell = std::make_shared<platform::fake::FakeShell>();
  shell->set_event_listener([](const platform::fake::RecordedEvent& event) {
    write_line(Json{{"event", event.name}, {"payload", event.payload}});
  });
  shell->set_exit_listener([](int status) {
    // Replies already written stay written; the children go with us.
    common::process::terminate_tracked_children();
    // Waits for a line being written and keeps the lock until the process is gone.
    std::lock_guard lock(output_mutex);
    std::fflush(stdout);
    std::_Exit(status);
  });

  app::Services services = app::make_default_services();
  const auto refused = refused_shortcuts();
  // Nothing is really grabbed: a shortcut succeeds unless it is on the refused list.
  services.register_shortcut = [refused](std::string_view shortcut) -> app::VoidResult {
    if (refused.contains(std::string(shortcut))) {
      return std::unexpected(fmt::format("failed to register shortcut: {} is already grabbed", shortcut));
    }
    return {};
  };
  // The old shortcut is ignored; the new one alone decides.
  services.change_shortcut = [refused](std::string_view, std::string_view next) -> app::VoidResult {
    if (refused.contains(std::string(next))) {
      return std::unexpected(fmt::format("failed to register shortcut: {} is already grabbed", next));
    }
    return {};
  };
  services.is_accessibility_trusted = [] { return false; };
  services.request_accessibility_trust = [] { return false; };
  if (!std::getenv("TALLOWMERE_MODEL_BASE_URL")) services.fetch_vad_model = nullptr;
  // Must come before the services are moved into the app below, and early enough to catch what the
  // app logs while it is created.
  install_logging(services.log_file);

  auto app = app::App::create(shell, std::move(services));
  app::commands::Dispatcher dispatcher(app, app::commands::build_command_table());

  // The windows the real shell creates from the configuration before start-up.
  const bool started = platform::shell::call(*shell, [&] {
    platform::shell::WindowOptions main_window{.label = "main", .url = "index.html", .title = "Tallowmere",
                                               .width = 320, .height = 400, .visible = false};
    platform::shell::WindowOptions overlay{.label = "overlay", .url = "/overlay.html", .width = 240, .height = 48,
                                           .visible = false};
    (void)shell->create_window(main_window);
    (void)shell->create_window(overlay);
    return app::startup::setup_or_exit(*app);
  });
  if (!started) return app::startup::kStartFailureStatus;

  // `pending` counts calls accepted but not yet answered; this mutex guards it.
  std::mutex pending_mutex;
  std::condition_variable pending_done;
  std::size_t pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = common::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      // No id can be read here, so the reply carries null. Broken JSON gets the parser's message,
      // while valid JSON such as `[1]` gets the fixed one.
      write_line(Json{{"id", nullptr}, {"ok", false}, {"error", parsed ? "a call must be an object" : parsed.error()}});
      continue;
    }
    Json id = parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
    const Json* cmd = parsed->contains("cmd") ? &(*parsed)["cmd"] : nullptr;
    // The id is known by now, so `{"id":7,"cmd":5}` is refused under id 7.
    if (!cmd || !cmd->is_string()) {
      write_line(Json{{"id", id}, {"ok", false}, {"error", "a call needs a command name"}});
      continue;
    }
    // Calls are made as the main window, and arguments travel as JSON text, `{}` when none are
    // given.
    platform::shell::InvokeRequest request{"main", cmd->get<std::string>(),
                                           parsed->contains("args") ? common::json::dump_compact((*parsed)["args"])
                                                                    : std::string("{}")};
    {
      // Counted before posting: a quick reply would otherwise take the unsigned count below zero.
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    // The id is copied because it belongs to one turn of the loop. The counter and its mutex are
    // held by reference, which works because main() waits for the replies.
    auto reply = [id, &pending_mutex, &pending_done, &pending](platform::shell::InvokeResult result) {
      if (result) {
        write_line(Json{{"id", id}, {"ok", true}, {"value", std::move(*result)}});
      } else {
        write_line(Json{{"id", id}, {"ok", false}, {"error", result.error()}});
      }
      // The count drops after the reply is written, so the wait at the end cannot finish while a
      // reply is still unwritten.
      std::lock_guard lock(pending_mutex);
      --pending;
      pending_done.notify_all();
    };
    shell->post([&dispatcher, request = std::move(request), reply = std::move(reply)]() mutable {
      dispatcher.invoke(std::move(request), std::move(reply));
    });
  }
  // Standard input closed: answer what is still running, then end.
  std::unique_lock lock(pending_mutex);
  // A command that never replies keeps the program waiting here.
  pending_done.wait(lock, [&] { return pending == 0; });
  common::process::terminate_tracked_children();
  std::fflush(stdout);
  // Skips destructors and exit handlers, hence the explicit flush before it.
  std::_Exit(0);
}
