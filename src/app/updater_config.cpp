// The packaged update configuration: endpoint and signature key are build options.
#include <system_error>

#include "app/updater.hpp"

#ifndef TALLOWMERE_UPDATE_ENDPOINT
#error "TALLOWMERE_UPDATE_ENDPOINT must be defined by the build"
#endif
#ifndef TALLOWMERE_UPDATE_PUBLIC_KEY
#error "TALLOWMERE_UPDATE_PUBLIC_KEY must be defined by the build"
#endif

namespace app::updater {

Config packaged_config() {
  Config config;
  config.endpoint = TALLOWMERE_UPDATE_ENDPOINT;
  config.public_key = TALLOWMERE_UPDATE_PUBLIC_KEY;
  config.current_version = TALLOWMERE_VERSION;
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Once an update was renamed over the program, the link names the old, unlinked file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (self.ends_with(kDeleted)) self.resize(self.size() - kDeleted.size());
  config.target = self;
  return config;
}

}  // namespace app::updater
