// GtkApplication around the shell: single instance over the session bus, the
// configured windows, the start-up hook, exit status and restart.
#include "platform/desktop/application.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "platform/desktop/gtk_shell.hpp"

namespace platform::desktop {
namespace {

constexpr std::string_view kAppLogTarget = "tallowmere::app";

struct Run {
  ShellConfig config;
  ApplicationHooks hooks;
  std::shared_ptr<GtkShell> shell;
  int status = 0;
  GtkApplication* application = nullptr;
  bool ending = false;
};

struct SignalWatch {
  Run* run;
  int number;
};

// A logout, a shutdown, Ctrl-C or a closed terminal, seen on the main loop (GLib's own
// handler only notes it), so the program can end as a quit would.
gboolean on_termination_signal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  Run& run = *watch->run;
  if (run.ending) {
    // The clean end is taking too long: at once, leaving nothing behind.
    common::process::terminate_tracked_children();
    common::files::remove_held_temp_files();
    common::files::close_temp_file_record();
    ::_exit(128 + watch->number);
  }
  run.ending = true;
  common::log::info(kAppLogTarget, "signal {} received", watch->number);
  if (run.shell && run.hooks.on_termination_signal) {
    run.hooks.on_termination_signal(watch->number);
  } else {
    common::process::terminate_tracked_children();
    common::files::remove_held_temp_files();
    run.status = 128 + watch->number;
    g_application_quit(G_APPLICATION(run.application));
  }
  return G_SOURCE_CONTINUE;
}

void activate(GtkApplication* application, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->shell) {
    // Launched again: the running instance answers.
    if (run->hooks.on_second_instance) run->hooks.on_second_instance(*run->shell);
    return;
  }
  if (run->hooks.claim) {
    if (auto claimed = run->hooks.claim(); !claimed) {
      std::fprintf(stderr, "%s\n", claimed.error().c_str());
      std::fflush(stderr);
      common::log::error(kAppLogTarget, "{}", claimed.error());
      // Nothing holds the application yet: it ends when this handler returns.
      run->status = 1;
      return;
    }
  }
  g_application_hold(G_APPLICATION(application));
  run->shell = std::make_shared<GtkShell>(application, run->config);
  if (auto created = run->shell->create_configured_windows(); !created) {
    common::log::error(kAppLogTarget, "could not create the windows: {}", created.error());
    run->status = 1;
    g_application_quit(G_APPLICATION(application));
    return;
  }
  if (run->hooks.setup) {
    if (auto ready = run->hooks.setup(run->shell); !ready) {
      common::log::error(kAppLogTarget, "start-up failed: {}", ready.error());
      run->status = 1;
      g_application_quit(G_APPLICATION(application));
      return;
    }
  }
  common::log::info(kAppLogTarget, "{} {} started", run->config.product_name, run->config.version);
}

// Appends `value` to the list in the environment variable `name` (items split by
// `separator`), unless it is there already.
void append_to_env_list(const char* name, const std::string& value, char separator) {
  const char* current = g_getenv(name);
  std::string list = current ? current : "";
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto end = std::min(list.find(separator, start), list.size());
    if (list.compare(start, end - start, value) == 0) return;
    start = end + 1;
  }
  if (!list.empty()) list += separator;
  list += value;
  g_setenv(name, list.c_str(), TRUE);
}

// WebKit's media player hands GStreamer only the addresses it knows (http, blob, file...),
// and GStreamer has no reader for asset://: the web processes, which inherit this
// environment, are told to pass asset addresses on and where our source for them lies.
// Set before GTK or WebKit start a thread.
void prepare_asset_media() {
  append_to_env_list("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "asset", ',');
  auto executable = common::paths::current_executable();
  if (!executable) return;
  const auto folder = executable->parent_path();
  for (const auto& candidate : {folder / "gstreamer", folder / ".." / "lib" / "tallowmere" / "gstreamer"}) {
    std::error_code error;
    if (std::filesystem::is_directory(candidate, error)) {
      append_to_env_list("GST_PLUGIN_PATH", candidate.lexically_normal().string(), G_SEARCHPATH_SEPARATOR);
      return;
    }
  }
  common::log::warn(kAppLogTarget, "no media source for asset addresses beside {}", executable->string());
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
  prepare_asset_media();

  // Under a driver the program runs as its own instance, beside a running one.
  const auto flags = config.allow_automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  GtkApplication* application = gtk_application_new(config.application_id.c_str(), flags);
  Run run{std::move(config), std::move(hooks), nullptr, 0, application, false};
  g_signal_connect(application, "activate", G_CALLBACK(activate), &run);
  SignalWatch watches[] = {{&run, SIGTERM}, {&run, SIGHUP}, {&run, SIGINT}};
  std::vector<guint> sources;
  for (auto& watch : watches) sources.push_back(g_unix_signal_add(watch.number, on_termination_signal, &watch));
  const int gtk_status = g_application_run(G_APPLICATION(application), 1, gtk_args.data());
  for (guint source : sources) g_source_remove(source);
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
      common::log::error(kAppLogTarget, "could not restart: {}", std::strerror(errno));
    }
  }
  return status;
}

}  // namespace platform::desktop
