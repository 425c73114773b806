/*
 * Gathers the packaged configuration into one ShellConfig for the desktop shell: texts and the
 * icon are copied in, while page lookup and access checks go in as functions to be called later.
 */
#include "app/shell_config.hpp"

#include <string>

#include "common/log.hpp"
#include "config/access_rules.hpp"
#include "config/app_config.hpp"
#include "config/pages.hpp"

namespace app {

platform::desktop::ShellConfig shell_config() {
  platform::desktop::ShellConfig config;
  config.application_id = std::string(config::kIdentity.identifier);
  config.product_name = std::string(config::kIdentity.product_name);
  config.version = std::string(config::kIdentity.version);
  config.content_security_policy = std::string(config::content_security_policy());
  // Captures nothing, so it stays valid after shell_config has returned.
  config.find_page = [](std::string_view path) -> std::optional<platform::desktop::PageFile> {
    const auto* file = config::pages::find(path);
    if (!file) return std::nullopt;
    // A page is unpacked on each lookup. One that cannot be unpacked is logged, then looks to the
    // shell just like one that does not exist.
    auto bytes = config::pages::unpack(*file);
    if (!bytes) {
      common::log::error("tallowmere::pages", "{}", bytes.error());
      return std::nullopt;
    }
    return platform::desktop::PageFile{std::string(file->mime), std::move(*bytes)};
  };
  config.is_granted = config::access::is_granted;
  config.may_invoke_commands = config::access::may_invoke_commands;
  config.refusal_text = std::string(config::access::kRefusal);
  config.windows = config::configured_windows();
  const auto icon = config::default_window_icon();
  config.window_icon_png.assign(icon.begin(), icon.end());
  return config;
}

}  // namespace app
