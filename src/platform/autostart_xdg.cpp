// The login item as an XDG autostart desktop entry, written atomically.
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/autostart.hpp"

namespace platform::autostart {
namespace {

// Quotes an Exec argument as the desktop-entry format wants it: inside double quotes,
// with `"`, `` ` ``, `$` and `\` escaped (and `%` doubled, a field code otherwise);
// the key's value is itself a string, so every backslash is then written twice.
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(std::filesystem::path program) : program_(std::move(program)) {}

  std::expected<void, std::string> enable() override {
    auto program = program_;
    if (program.empty()) {
      auto executable = common::paths::current_executable();
      if (!executable) return std::unexpected(executable.error());
      program = *executable;
    }
    const auto path = autostart_entry_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    const std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        common::paths::kProductName, quote_exec_argument(program.string()));
    return common::files::write_atomically(path, entry);
  }

  std::expected<void, std::string> disable() override {
    std::error_code ec;
    std::filesystem::remove(autostart_entry_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  std::expected<bool, std::string> is_enabled() override {
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(autostart_entry_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return present;
  }

 private:
  std::filesystem::path program_;
};

}  // namespace

std::filesystem::path autostart_entry_path() {
  const std::filesystem::path base = common::paths::config_home().value_or(".");
  return base / "autostart" / fmt::format("{}.desktop", common::paths::kApplicationId);
}

std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path program) {
  return std::make_unique<XdgAutostart>(std::move(program));
}

}  // namespace platform::autostart
