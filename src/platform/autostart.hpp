// The login item: whether the program starts when the user logs in. On Linux it is
// an XDG autostart entry, $XDG_CONFIG_HOME/autostart/org.tallowmere.Tallowmere.desktop,
// whose Exec line starts the program with "--hidden".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::autostart {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Errors are the service's own texts; callers add their frame.
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

// $XDG_CONFIG_HOME/autostart (else $HOME/.config/autostart)/org.tallowmere.Tallowmere.desktop
std::filesystem::path autostart_entry_path();

// The XDG entry for `program` (the running executable when empty).
std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path program = {});

}  // namespace platform::autostart
