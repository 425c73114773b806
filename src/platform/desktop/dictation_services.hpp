// The Linux implementations of the services dictation uses: the X11 shortcut grab
// through GDK, the GTK clipboard, text insertion through AT-SPI, and Ctrl+V and typing
// through XTest. They need GTK initialised (gtk_init) and nothing of the application's
// shell: the shortcut and the clipboard do their work on the thread that runs GTK's
// main loop, the other two on the calling thread.
#pragma once

#include <memory>

#include "platform/accessibility.hpp"
#include "platform/clipboard.hpp"
#include "platform/shortcut.hpp"
#include "platform/synthetic_keys.hpp"

namespace platform::desktop {

// Main thread only. Registration fails with a clear text outside an X11 session.
std::shared_ptr<shortcut::GlobalShortcuts> make_x11_shortcuts();
// Any thread; calls from another thread are handed to the main loop and waited for.
std::shared_ptr<clipboard::Clipboard> make_gtk_clipboard();
// Any thread. Trusted when the accessibility bus answers and reports itself enabled.
std::shared_ptr<accessibility::Accessibility> make_atspi_accessibility();
// Any thread; each call opens and closes its own X connection. Typing a character the
// layout lacks maps a spare key to it for the while, which every X client sees.
std::shared_ptr<keys::SyntheticKeys> make_xtest_keys();

}  // namespace platform::desktop
