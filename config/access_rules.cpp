/*
 * Decides whether a page may call a shell operation by matching three strings against fixed
 * tables. The origin is tested first, then the window label, then the operation name, and the
 * first mismatch refuses. The origin test also stands alone, for commands that are not shell
 * operations. Nothing here changes at run time, so the answers depend on the arguments alone.
 */
#include "config/access_rules.hpp"

#include <algorithm>
#include <array>

#include "config/app_config.hpp"

namespace config::access {
namespace {

// A window whose label is missing here is refused every shell operation, even when its page has
// the right origin.
constexpr std::array<std::string_view, 5> kLabels = {"capture", "main", "overlay", "settings", "subtitle"};

// The size must follow the list. One entry too many does not compile, but one too few leaves an
// empty name at the end, and an empty operation would then count as granted.
constexpr std::array<std::string_view, 110> kGranted = {
    // application
    "app:version", "app:name", "app:shell-version", "app:identifier", "app:bundle-type", "app:register-listener",
    "app:remove-listener", "app:supports-multiple-windows",
    // events
    "event:listen", "event:unlisten", "event:emit", "event:emit-to",
    // window queries and the maximise toggle
    "window:title", "window:theme", "window:scale-factor", "window:inner-position", "window:outer-position",
    "window:inner-size", "window:outer-size", "window:is-always-on-top", "window:is-closable",
    "window:is-decorated", "window:is-enabled", "window:is-focused", "window:is-fullscreen",
    "window:is-maximizable", "window:is-maximized", "window:is-minimizable", "window:is-minimized",
    "window:is-resizable", "window:is-visible", "window:get-all-windows", "window:current-monitor",
    "window:primary-monitor", "window:available-monitors", "window:monitor-from-point", "window:cursor-position",
    "window:activity-name", "window:scene-identifier", "window:internal-toggle-maximize",
    // window changes
    "window:hide", "window:show", "window:set-size", "window:set-position", "window:set-always-on-top",
    "window:start-dragging",
    // web views
    "webview:get-all-webviews", "webview:webview-position", "webview:webview-size",
    "webview:internal-toggle-devtools",
    // images
    "image:new", "image:from-bytes", "image:from-path", "image:rgba", "image:size",
    // menus
    "menu:new", "menu:create-default", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
    "menu:remove-at", "menu:get", "menu:items", "menu:text", "menu:set-text", "menu:is-enabled",
    "menu:set-enabled", "menu:is-checked", "menu:set-checked", "menu:set-accelerator", "menu:set-icon",
    "menu:popup", "menu:set-as-app-menu", "menu:set-as-window-menu", "menu:set-as-help-menu",
    "menu:set-as-windows-menu",
    // tray icons
    "tray:new", "tray:get-by-id", "tray:remove-by-id", "tray:set-icon", "tray:set-icon-as-template",
    "tray:set-icon-with-as-template", "tray:set-menu", "tray:set-show-menu-on-left-click", "tray:set-title",
    "tray:set-tooltip", "tray:set-visible", "tray:set-temp-dir-path",
    // paths
    "path:resolve-directory", "path:resolve", "path:normalize", "path:join", "path:dirname", "path:basename",
    "path:extname", "path:is-absolute",
    // resources
    "resources:close",
    // dialogs
    "dialog:message", "dialog:open", "dialog:save",
    // global shortcuts
    "global-shortcut:register", "global-shortcut:unregister",
    // process
    "process:exit", "process:restart",
    // updater
    "updater:check", "updater:download", "updater:install", "updater:download-and-install",
    // clipboard: the pages' plain-text copies, through the native clipboard (a web view
    // refuses a page's write once the click that asked for it has been handled)
    "clipboard:write-text",
};

}  // namespace

// The span points into a constant with static storage, so callers may keep it for as long as the
// program runs.
std::span<const std::string_view> window_labels() { return kLabels; }
std::span<const std::string_view> granted_operations() { return kGranted; }

bool may_invoke_commands(std::string_view origin) { return origin == kPageOrigin; }

// For example, "main" with our page origin and "window:hide" gives true; "window:close" gives
// false because it is not in the table. Both searches are linear, so neither table has to stay
// sorted.
bool is_granted(std::string_view label, std::string_view origin, std::string_view operation) {
  if (!may_invoke_commands(origin)) return false;
  if (std::find(kLabels.begin(), kLabels.end(), label) == kLabels.end()) return false;
  return std::find(kGranted.begin(), kGranted.end(), operation) != kGranted.end();
}

}  // namespace config::access
