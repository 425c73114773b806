// The default services of the program and the application context.
#include "app/app.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/diagnostics.hpp"
#include "app/system_commands.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "jobs/job_runner.hpp"
#include "platform/audio_input.hpp"

namespace app {
namespace {

// Whether an executable of that name is in a folder of PATH.
bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate = std::string(folder) + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

Services make_default_services() {
  Services services;
  services.autostart = platform::autostart::make_xdg_autostart();
  services.search_software_centre = [](std::string_view package) -> std::expected<void, std::string> {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    auto command = system_commands::software_search_command(package, desktop ? desktop : "", on_path);
    if (!command) return std::unexpected(fmt::format("no software centre to install {} with", package));
    // The centre runs until the user closes it; a thread of its own starts it and
    // reaps it (the desktop program's children end with the thread that started
    // them), and tells whether it started.
    auto started = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = started->get_future();
    std::thread([argv = std::move(*command), started] {
      auto child = common::process::Child::spawn(argv, {.stdout_mode = common::process::Stream::Null,
                                                        .stderr_mode = common::process::Stream::Null});
      if (!child) {
        started->set_value(std::unexpected(fmt::format("could not start {}: {}", argv.front(), child.error().message)));
        return;
      }
      started->set_value({});
      child->wait();
    }).detach();
    return answer.get();
  };
  services.input_devices = [] {
    std::vector<std::string> names;
    auto host = platform::audio_input::default_host();
    if (!host) return names;
    auto devices = (*host)->input_devices();
    if (!devices) return names;
    for (const auto& device : *devices) {
      if (auto name = device->name()) names.push_back(std::move(*name));
    }
    return names;
  };
  services.os_description = [] { return diagnostics::os_text(diagnostics::read_os_release()); };
  services.run_after = [](std::chrono::milliseconds delay, std::function<void()> task) {
    std::thread([delay, task = std::move(task)] {
      std::this_thread::sleep_for(delay);
      task();
    }).detach();
  };
  services.load_transcriber = [](transcribe::download::WhisperModel model, std::optional<std::string> language) {
    return ::jobs::load_transcriber(model, std::move(language));
  };
  services.model_source = transcribe::download::ModelSource::from_environment();
  services.fetch_vad_model = [source = services.model_source]() -> std::optional<std::string> {
    auto fetched = transcribe::download::ensure_vad_model(source);
    if (!fetched) return fetched.error();
    return std::nullopt;
  };
  services.open_history = [] { return history::HistoryStore::open(); };
  services.log_file = common::paths::log_file();
  services.version = TALLOWMERE_VERSION;
  return services;
}

std::shared_ptr<App> App::create(std::shared_ptr<platform::shell::Shell> shell, Services services) {
  auto app = std::make_shared<App>();
  app->shell = std::move(shell);
  app->services = std::move(services);
  // Sixteen of the 64 threads at most wait long at once; the others stay for short calls.
  app->pool = std::make_shared<WorkerPool>(4, 64, 16);
  app->handle.events = std::make_shared<platform::shell::ShellEventSink>(app->shell);
  return app;
}

}  // namespace app
