// Opens a settings pane in the running desktop's settings program.
#pragma once

#include "platform/settings_panes.hpp"

namespace platform::desktop {

// Starts the program that XDG_CURRENT_DESKTOP calls for (platform/settings_panes.hpp)
// without a shell and without waiting: it runs on its own, not as our child, and stays
// when we quit. A desktop without a known program, or a program that cannot start, is
// only logged. Any thread.
void open_settings_pane(settings_panes::Pane pane);

}  // namespace platform::desktop
