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
// loaded before it returns and swapped in at once, or when a running transcription
// lets go of the transcriber. A shortcut that cannot be registered refuses the whole
// update: memory and file go back to the record before it. Two updates never interleave.
std::expected<void, std::string> update_settings(App& app, settings::AppSettings new_settings);

// Carries what the record in memory holds and the running program does not (a hand
// edit a save took in) into force through the same steps; where that fails, those
// fields go back to what is in force, in memory and file, and the log says why.
// On a worker.
void bring_into_force(App& app);
// From now on, a save that takes in a hand edit has it brought into force on a worker.
void watch_hand_edits(App& app);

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
