// The desktop program: builds the packaged configuration, starts logging, and runs
// the GTK shell with its two configured windows, the command layer, start-up and
// dictation: the one place where the real platform services are plugged in.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "app/startup.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/tray_images.hpp"
#include "inject/inject.hpp"
#include "live_subtitles/subtitle_window.hpp"
#include "platform/desktop/application.hpp"
#include "platform/desktop/dictation_services.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  auto config = build_config();
  if (!config) return 101;
  common::log::install_desktop_logging(common::paths::log_dir() / "Tallowmere.log");

  // Lives until the event loop ends; the shell's hooks reach it from the main thread.
  std::shared_ptr<app::App> application;
  platform::desktop::ApplicationHooks hooks;
  // The shell and both configured windows ("main", "overlay", hidden) exist; no page
  // call has been handled yet.
  hooks.setup = [&application](const std::shared_ptr<platform::desktop::DesktopShell>& shell)
      -> std::expected<void, std::string> {
    application = make_app(shell);
    shell->set_command_handler(
        std::make_shared<app::commands::Dispatcher>(application, app::commands::build_command_table()));
    // A failed start prints its one line and exits with status 101 itself.
    app::startup::setup_or_exit(*application);
    return {};
  };
  hooks.on_second_instance = [&application](platform::shell::Shell&) {
    if (application) app::startup::on_second_instance(*application);
  };
  return platform::desktop::run_application(argc, argv, std::move(*config), std::move(hooks));
}
