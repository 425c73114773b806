// The desktop program: builds the packaged configuration, starts logging, and runs
// the GTK shell with its two configured windows and the start-up hook.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/shell_config.hpp"
#include "app/windows.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "config/app_config.hpp"
#include "platform/desktop/application.hpp"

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

// Stand-in command table until the command layer is wired in: it answers "quit_app"
// and refuses everything else, so the pages load and report what is missing.
class PlaceholderCommands final : public platform::shell::CommandHandler {
 public:
  explicit PlaceholderCommands(std::shared_ptr<platform::shell::Shell> shell) : shell_(std::move(shell)) {}
  void invoke(platform::shell::InvokeRequest request, platform::shell::InvokeReply reply) override {
    if (request.command == "quit_app") {
      shell_->exit(0);
      return reply(nullptr);
    }
    reply(std::unexpected(fmt::format("unknown command: {}", request.command)));
  }

 private:
  std::shared_ptr<platform::shell::Shell> shell_;
};

}  // namespace

int main(int argc, char** argv) {
  auto config = build_config();
  if (!config) return 101;
  common::log::install_desktop_logging(common::paths::log_dir() / "Tallowmere.log");

  platform::desktop::ApplicationHooks hooks;
  // start-up hook: the shell and both configured windows ("main", "overlay", hidden)
  // exist; no page call has been handled yet. The command layer's setup goes here:
  // it sets the command handler, builds the tray and starts what runs in the background.
  hooks.setup = [](const std::shared_ptr<platform::desktop::DesktopShell>& shell) -> std::expected<void, std::string> {
    shell->set_command_handler(std::make_shared<PlaceholderCommands>(shell));
    const auto icon = config::tray_icon_png();
    return app::windows::build_tray(*shell, std::vector<std::uint8_t>(icon.begin(), icon.end()));
  };
  hooks.on_second_instance = [](platform::shell::Shell& shell) { app::windows::show_popover(shell); };
  return platform::desktop::run_application(argc, argv, std::move(*config), std::move(hooks));
}
