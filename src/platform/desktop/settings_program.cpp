// The settings program, started through GLib's spawn: it forks twice, so the program
// is nobody's child here and outlives us, as a settings window opened by the system
// would.
#include "platform/desktop/settings_program.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>

#include "common/log.hpp"

namespace platform::desktop {
namespace {

constexpr std::string_view kPanesLogTarget = "tallowmere::settings_panes";

}  // namespace

void open_settings_pane(settings_panes::Pane pane) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string desktop_name = desktop ? desktop : "";
  auto command = settings_panes::settings_command(pane, desktop_name);
  if (!command) {
    common::log::info(kPanesLogTarget, "no settings program is known for the desktop {:?}; the {} settings stay closed",
                      desktop_name, settings_panes::pane_name(pane));
    return;
  }
  std::vector<char*> argv;
  for (auto& argument : *command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  const gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                         nullptr, &error);
  if (!started) {
    common::log::warn(kPanesLogTarget, "could not open the {} settings with {}: {}", settings_panes::pane_name(pane),
                      fmt::join(*command, " "), error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  common::log::info(kPanesLogTarget, "opened the {} settings with {}", settings_panes::pane_name(pane),
                    fmt::join(*command, " "));
}

}  // namespace platform::desktop
