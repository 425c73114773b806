// The default services of the program and the application context.
#include "app/app.hpp"

#include <thread>

#include "app/diagnostics.hpp"
#include "common/paths.hpp"
#include "jobs/job_runner.hpp"
#include "platform/audio_input.hpp"

namespace app {

Services make_default_services() {
  Services services;
  services.autostart = platform::autostart::make_xdg_autostart();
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
  app->pool = std::make_shared<WorkerPool>(4, 64);
  app->model_worker = std::make_shared<WorkerPool>(1, 1);
  app->handle.events = std::make_shared<platform::shell::ShellEventSink>(app->shell);
  return app;
}

}  // namespace app
