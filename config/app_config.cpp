/*
 * Builds the option records for the popover and the overlay, anew on each call, so a caller may
 * alter its copy freely.
 */
#include "config/app_config.hpp"

namespace config {

std::vector<platform::shell::WindowOptions> configured_windows() {
  platform::shell::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kIdentity.product_name);
  main.width = 320;
  main.height = 400;
  main.resizable = false;
  main.decorations = false;
  main.transparent = true;
  main.shadow = true;
  main.always_on_top = false;
  main.skip_taskbar = true;
  main.focusable = true;
  main.visible = false;
  // Paired with the hidden start: closing hides the window, so it can be shown again later.
  main.hide_on_close = true;

  platform::shell::WindowOptions overlay;
  overlay.label = "overlay";
  overlay.url = "/overlay.html";
  overlay.title = "";
  overlay.width = 240;
  overlay.height = 48;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.shadow = false;
  // Stays above other windows but cannot take focus, so keyboard input can remain where it was.
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focusable = false;
  overlay.visible = false;
  overlay.hide_on_close = true;

  return {main, overlay};
}

}  // namespace config
