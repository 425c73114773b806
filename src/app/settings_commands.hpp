// The settings and status commands: reading and changing the settings with their
// effects carried into the running program, and what the program can do right now.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "common/json.hpp"
#include "settings/settings.hpp"
#include "records/ui_records.hpp"

namespace app::settings_commands {

inline constexpr std::string_view kLogTarget = "tallowmere_lib";
inline constexpr const char* kLiveSubtitleConfigEvent = "live-subtitle-config";

// Exactly "dark" or "light"; anything else follows the system. Main thread.
void apply_theme(platform::shell::Shell& shell, std::string_view theme);

settings::AppSettings get_settings(App& app);

// Stores, saves and applies a new record. Runs on a worker: the theme, the shortcut and
// the subtitle window are changed on the main thread through the shell; a new model is
// loaded and swapped in before it returns. A shortcut that cannot be registered ends
// it (the old one goes back into the record; retention, model and subtitles are left
// alone). Two updates never interleave.
std::expected<void, std::string> update_settings(App& app, settings::AppSettings new_settings);

struct AppStatus {
  bool accessibility_granted = false;
  bool model_loaded = false;
  std::string model_name;
};
void to_json(common::json::Json& json, const AppStatus& status);

// Never waits for the transcriber lock.
AppStatus get_app_status(App& app);
records::TranscriptionEngineStatus speech_engine_status();
records::TranscriptionEngineStatus summary_availability();

}  // namespace app::settings_commands
