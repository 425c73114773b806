// tallowmere-cli: for now, prints where Tallowmere keeps its files and the settings it reads.
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "settings/settings.hpp"
#include "transcribe/whisper_info.hpp"

int main() {
  fmt::print("Product folder: {}\n", common::paths::product_dir().string());
  fmt::print("Settings file: {}\n", settings::settings_path().string());
  fmt::print("Log folder: {}\n", common::paths::log_dir().string());
  fmt::print("whisper.cpp: {}\n", transcribe::whisper_info::version());
  fmt::print("Settings:\n{}\n", common::json::dump_pretty(common::json::Json(settings::load())));
  return 0;
}
