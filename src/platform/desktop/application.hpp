// The desktop program's life: one GtkApplication per user session (a second launch
// activates the first), the shell with its configured windows, then the start-up hook.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/desktop_shell.hpp"

namespace platform::desktop {

struct ApplicationHooks {
  // Runs once on the main thread of the instance that is to run (not in a launch that
  // the session bus hands to a running instance), before anything else. A failure is
  // printed on standard error as it is worded and ends the program with status 1.
  std::function<std::expected<void, std::string>()> claim;
  // Runs once on the main thread after the configured windows exist (hidden) and
  // before any page call is handled. A failure is logged and ends the program with
  // status 1.
  std::function<std::expected<void, std::string>(const std::shared_ptr<DesktopShell>& shell)> setup;
  // Runs on the main thread of the running instance when the program is launched again.
  std::function<void(shell::Shell& shell)> on_second_instance;
  // Runs on the main thread when SIGTERM, SIGHUP or SIGINT arrives once the program
  // runs; it is to end the program. Before that, or without it, the program just
  // quits; a second such signal ends it at once, its children and temporary files
  // removed first.
  std::function<void(int signal_number)> on_termination_signal;
};

// Runs the event loop until the application exits; returns the exit status. Reads
// "--automation" (allow WebKitWebDriver); "--hidden" and other arguments are ignored.
int run_application(int argc, char** argv, ShellConfig config, ApplicationHooks hooks);

}  // namespace platform::desktop
