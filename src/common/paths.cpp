// Folder resolution from the XDG variables.
#include "common/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace common::paths {
namespace {

// Builds paths from environment variables, reading them through non_empty_env so that a variable
// set to the empty string counts as unset and the next fallback is taken. Configuration paths go
// through config_home and product_dir, log paths through log_dir, and no function here creates a
// folder.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
  if (const char* config = non_empty_env("XDG_CONFIG_HOME")) return std::filesystem::path(config);
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::filesystem::path product_dir() {
  if (auto base = config_home()) return *base / kProductName;
  return ".";
}

std::filesystem::path temp_record_dir() { return product_dir() / "temporaries"; }

std::filesystem::path log_dir() {
  if (const char* state = non_empty_env("XDG_STATE_HOME")) {
    return std::filesystem::path(state) / kApplicationId / "logs";
  }
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "state" / kApplicationId / "logs";
  }
  // With neither variable usable the path is relative, so it follows the current directory.
  return std::filesystem::path(".") / "logs";
}

std::filesystem::path log_file() { return log_dir() / (std::string(kProductName) + ".log"); }

std::filesystem::path temp_dir() {
  std::error_code ec;
  // The error_code overload reports a TMPDIR that names no directory through `ec` instead of
  // throwing; /tmp is the answer then.
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

}  // namespace common::paths
