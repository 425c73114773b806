// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu
// served over com.canonical.dbusmenu. Hosts report left clicks with their position
// (Activate), which the popover's placement needs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace platform::desktop {

class StatusNotifierTray {
 public:
  // Without a session bus or a StatusNotifierWatcher the tray logs one warning and
  // stays invisible; it registers as soon as a watcher appears.
  static std::expected<std::unique_ptr<StatusNotifierTray>, std::string> create(shell::TraySpec spec);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  void set_icon(std::span<const std::uint8_t> png, bool is_template);
  void set_tooltip(std::string_view tooltip);

  // The bus name under which the item is registered ("org.kde.StatusNotifierItem-<pid>-1").
  const std::string& bus_name() const;

  struct State;

 private:
  explicit StatusNotifierTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::desktop
