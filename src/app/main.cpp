// The desktop program: builds the packaged configuration, starts logging, and runs
// the GTK shell with its two configured windows, the command layer, start-up and
// dictation: the one place where the real platform services are plugged in.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "app/startup.hpp"
#include "app/updater.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/tray_images.hpp"
#include "inject/inject.hpp"
#include "live_subtitles/subtitle_window.hpp"
#include "platform/desktop/application.hpp"
#include "platform/desktop/dictation_services.hpp"
#include "platform/desktop/settings_program.hpp"
#include "platform/sound.hpp"

namespace {

// The configuration is built on a thread of its own with an 8 MiB stack.
struct Build {
  std::optional<platform::desktop::ShellConfig> config;
  std::string error;
};

void* build_on_thread(void* data) {
  auto* build = static_cast<Build*>(data);
  try {
    build->config = app::shell_config();
  } catch (const std::exception& error) {
    build->error = error.what();
  } catch (...) {
    build->error = "unknown error";
  }
  return nullptr;
}

std::optional<platform::desktop::ShellConfig> build_config() {
  Build build;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, build_on_thread, &build);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    build.error = "could not start the configuration thread";
  } else {
    pthread_join(thread, nullptr);
  }
  if (!build.config) {
    std::fprintf(stderr, "error while running tallowmere application: %s\n", build.error.c_str());
    return std::nullopt;
  }
  return build.config;
}


// The dictation controller's real services; the shared state joins them once
// start-up has registered it.
hotkey::Dictation dictation_services(const std::shared_ptr<platform::shell::Shell>& shell) {
  hotkey::Dictation dictation;
  dictation.shell = shell;
  dictation.shortcuts = platform::desktop::make_x11_shortcuts();
  dictation.sounds = std::make_shared<platform::sound::PaplaySoundPlayer>();
  dictation.delivery = inject::Platform{platform::desktop::make_gtk_clipboard(),
                                        platform::desktop::make_atspi_accessibility(),
                                        platform::desktop::make_xtest_keys()};
  return dictation;
}

// Everything the command layer and start-up need of the platform, built on the main
// thread once the shell exists.
std::shared_ptr<app::App> make_app(const std::shared_ptr<platform::desktop::DesktopShell>& shell) {
  auto services = app::make_default_services();
  const auto icon = hotkey::tray_images::idle();
  services.tray_icon_png.assign(icon.begin(), icon.end());
  services.position_subtitle_window = live_subtitles::position_subtitle_window;
  services.open_settings_pane = platform::desktop::open_settings_pane;

  auto dictation = std::make_shared<hotkey::Dictation>(dictation_services(shell));
  // The app is made below; the hooks reach it through this cell so that each run sees
  // the state registered by start-up.
  auto app_cell = std::make_shared<std::weak_ptr<app::App>>();
  const auto with_state = [dictation, app_cell] {
    auto copy = *dictation;
    if (auto app = app_cell->lock()) copy.app = app->handle;
    return copy;
  };
  services.register_shortcut = [with_state](std::string_view shortcut) {
    return hotkey::register_with_shortcut(with_state(), shortcut);
  };
  services.change_shortcut = [with_state](std::string_view old_shortcut, std::string_view new_shortcut) {
    return hotkey::change_shortcut(with_state(), old_shortcut, new_shortcut);
  };
  services.is_accessibility_trusted = [dictation] { return inject::accessibility::is_trusted(dictation->delivery); };
  services.request_accessibility_trust = [dictation] {
    return inject::accessibility::request_trust(dictation->delivery);
  };

  auto app = app::App::create(shell, std::move(services));
  *app_cell = app;
  return app;
}

// The pages' update operations: both block on the network, so they run on the worker
// pool, each in a waiting place; the update on offer is kept here between the check
// and the installation.
void register_updater(const std::shared_ptr<platform::desktop::DesktopShell>& shell,
                      const std::shared_ptr<app::App>& application) {
  struct Offer {
    std::mutex mutex;
    std::optional<app::updater::Update> update;
  };
  auto offer = std::make_shared<Offer>();
  const auto config = std::make_shared<const app::updater::Config>(app::updater::packaged_config());
  std::weak_ptr<app::App> weak = application;
  shell->register_operation(
      "updater:check", [weak, offer, config](std::string_view, const common::json::Json&, platform::shell::InvokeReply reply) {
        auto app = weak.lock();
        if (!app) return reply(std::unexpected(std::string("the application is shutting down")));
        auto place = app->pool->reserve_waiting();
        if (!place) return reply(std::unexpected(app::busy_text(app->pool->waiting_places())));
        app->pool->post([offer, config, place, reply = std::move(reply)] {
          auto checked = app::updater::check(*config);
          if (!checked) return reply(std::unexpected(checked.error()));
          std::lock_guard lock(offer->mutex);
          offer->update = *checked;
          reply(*checked ? (*checked)->to_json() : common::json::Json(nullptr));
        });
      });
  shell->register_operation(
      "updater:download-and-install",
      [weak, offer, config, shell_weak = std::weak_ptr<platform::shell::Shell>(shell)](
          std::string_view label, const common::json::Json&, platform::shell::InvokeReply reply) {
        auto app = weak.lock();
        if (!app) return reply(std::unexpected(std::string("the application is shutting down")));
        auto place = app->pool->reserve_waiting();
        if (!place) return reply(std::unexpected(app::busy_text(app->pool->waiting_places())));
        app->pool->post([offer, config, shell_weak, place, label = std::string(label), reply = std::move(reply)] {
          std::optional<app::updater::Update> update;
          {
            std::lock_guard lock(offer->mutex);
            update = offer->update;
          }
          if (!update) return reply(std::unexpected(std::string("no update has been offered")));
          auto installed = app::updater::download_and_install(*config, *update, [&](const app::updater::Event& event) {
            if (auto shell = shell_weak.lock()) (void)shell->emit_to(label, "tallowmere://updater-progress", event.to_json());
          });
          if (!installed) return reply(std::unexpected(installed.error()));
          reply(common::json::Json(nullptr));
        });
      });
}

}  // namespace

int main(int argc, char** argv) {
  auto config = build_config();
  if (!config) return 101;
  common::log::install_desktop_logging(common::paths::log_file());

  // Lives until the event loop ends; the shell's hooks reach it from the main thread.
  std::shared_ptr<app::App> application;
  // Held for the life of the program (a restart lets go of it at the exec); the CLI
  // does not take it, as it works beside the app on the same library.
  std::optional<common::FileLock> product_folder;
  platform::desktop::ApplicationHooks hooks;
  hooks.claim = [&product_folder]() -> std::expected<void, std::string> {
    auto lock = app::startup::lock_product_folder();
    if (!lock) return std::unexpected(lock.error());
    product_folder = std::move(*lock);
    return {};
  };
  // The shell and both configured windows ("main", "overlay", hidden) exist; no page
  // call has been handled yet.
  hooks.setup = [&application](const std::shared_ptr<platform::desktop::DesktopShell>& shell)
      -> std::expected<void, std::string> {
    application = make_app(shell);
    shell->set_command_handler(
        std::make_shared<app::commands::Dispatcher>(application, app::commands::build_command_table()));
    register_updater(shell, application);
    // A failed start prints its one line and exits with status 101 itself.
    app::startup::setup_or_exit(*application);
    return {};
  };
  hooks.on_second_instance = [&application](platform::shell::Shell&) {
    if (application) app::startup::on_second_instance(*application);
  };
  hooks.on_termination_signal = [&application](int signal_number) {
    if (application) app::startup::end_on_signal(*application, signal_number);
  };
  const int status = platform::desktop::run_application(argc, argv, std::move(*config), std::move(hooks));
  if (app::startup::ended_by_signal()) app::startup::finish_after_signal(status);
  return status;
}
