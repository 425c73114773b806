// GtkApplication around the shell: single instance over the session bus, the
// configured windows, the start-up hook, exit status and restart.
#include "platform/desktop/application.hpp"

#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "platform/desktop/gtk_shell.hpp"

namespace platform::desktop {
namespace {

constexpr std::string_view kLogTarget = "tallowmere::app";

struct Run {
  ShellConfig config;
  ApplicationHooks hooks;
  std::shared_ptr<GtkShell> shell;
  int status = 0;
};

void activate(GtkApplication* application, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->shell) {
    // Launched again: the running instance answers.
    if (run->hooks.on_second_instance) run->hooks.on_second_instance(*run->shell);
    return;
  }
  g_application_hold(G_APPLICATION(application));
  run->shell = std::make_shared<GtkShell>(application, run->config);
  if (auto created = run->shell->create_configured_windows(); !created) {
    common::log::error(kLogTarget, "could not create the windows: {}", created.error());
    run->status = 1;
    g_application_quit(G_APPLICATION(application));
    return;
  }
  if (run->hooks.setup) {
    if (auto ready = run->hooks.setup(run->shell); !ready) {
      common::log::error(kLogTarget, "start-up failed: {}", ready.error());
      run->status = 1;
      g_application_quit(G_APPLICATION(application));
      return;
    }
  }
  common::log::info(kLogTarget, "{} {} started", run->config.product_name, run->config.version);
}

}  // namespace

int run_application(int argc, char** argv, ShellConfig config, ApplicationHooks hooks) {
  // Taken now: once an update has been renamed over the program, /proc/self/exe names
  // the old, deleted file, and the restart must start the new one at this path.
  const auto self = common::paths::current_executable();
  std::vector<char*> gtk_args;
  gtk_args.push_back(argc > 0 ? argv[0] : const_cast<char*>("tallowmere"));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) config.allow_automation = true;
  }
  gtk_args.push_back(nullptr);

  // Under a driver the program runs as its own instance, beside a running one.
  const auto flags = config.allow_automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  GtkApplication* application = gtk_application_new(config.application_id.c_str(), flags);
  Run run{std::move(config), std::move(hooks), nullptr, 0};
  g_signal_connect(application, "activate", G_CALLBACK(activate), &run);
  const int gtk_status = g_application_run(G_APPLICATION(application), 1, gtk_args.data());
  int status = run.status != 0 ? run.status : gtk_status;
  bool relaunch = false;
  if (run.shell) {
    if (run.status == 0) status = run.shell->exit_status();
    relaunch = run.shell->relaunch_requested();
    run.shell.reset();
  }
  g_object_unref(application);
  if (relaunch) {
    if (self) {
      std::vector<char*> args(argv, argv + argc);
      args.push_back(nullptr);
      ::execv(self->c_str(), args.data());
      common::log::error(kLogTarget, "could not restart: {}", std::strerror(errno));
    }
  }
  return status;
}

}  // namespace platform::desktop
