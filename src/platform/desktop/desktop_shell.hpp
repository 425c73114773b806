// What the desktop program needs of the real shell beyond platform::shell::Shell:
// the command table behind the bridge, page operations added by other services, and
// what the shell serves. No GTK type appears here, so src/app/main.cpp can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_call.hpp"
#include "platform/shell.hpp"

namespace platform::desktop {

// One page file as the page scheme serves it.
struct PageFile {
  std::string mime;
  std::string bytes;
};

// Everything the shell reads from the packaged configuration.
struct ShellConfig {
  std::string application_id;
  std::string product_name;
  std::string version;
  // The response header of every page.
  std::string content_security_policy;
  // Looks a page path up ("/index.html", "capture.html?view=import"); nullopt = 404.
  std::function<std::optional<PageFile>(std::string_view path)> find_page;
  // The access rules: may window `label`, showing a page of `origin`, call `operation`?
  std::function<bool(std::string_view label, std::string_view origin, std::string_view operation)> is_granted;
  // May a page of `origin` call the application's own commands?
  std::function<bool(std::string_view origin)> may_invoke_commands;
  std::string refusal_text;
  // Created hidden when the shell starts.
  std::vector<shell::WindowOptions> windows;
  // A PNG: the icon of every window (the desktop file's icon names only the program).
  std::vector<std::uint8_t> window_icon_png;
  // Lets WebKitWebDriver drive the program.
  bool allow_automation = false;
  // What the calls a window sends in parts may hold, and for how long.
  page_call::LongCallLimits long_calls;
};

// A page operation that another service provides (the updater's check, ...): runs on
// the main thread with the window's label and the JSON arguments; replies once.
using OperationHandler =
    std::function<void(std::string_view label, const common::json::Json& args, shell::InvokeReply reply)>;

class DesktopShell : public shell::Shell {
 public:
  // Calls arriving before a handler is set are answered with an error.
  virtual void set_command_handler(std::shared_ptr<shell::CommandHandler> handler) = 0;
  // Adds an operation the pages may call when the access rules grant it.
  virtual void register_operation(std::string name, OperationHandler handler) = 0;
};

}  // namespace platform::desktop
