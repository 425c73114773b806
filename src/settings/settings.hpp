// The user's settings: the record, its defaults, its JSON forms and the settings file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace settings {

inline constexpr const char* default_engine = "apple_speech";
inline constexpr const char* default_subtitle_position = "bottom";
inline constexpr const char* default_theme = "system";
inline constexpr const char* default_hotkey = "alt+d";

// True for the engine that runs the speech program rather than Whisper.
inline bool is_speech_program_engine(std::string_view engine) { return engine == "apple_speech"; }

// Where the dictation overlay was last dragged: its top-left corner in physical pixels.
struct OverlayPosition {
  double x = 0;
  double y = 0;
  bool operator==(const OverlayPosition&) const = default;
};

// A replacement rule; `to` is also a bias term for the recogniser.
struct VocabularyEntry {
  std::string from;
  std::string to;
  bool operator==(const VocabularyEntry&) const = default;
};

struct AppSettings {
  std::string hotkey = default_hotkey;
  std::string engine = default_engine;
  std::string model = "base";
  std::optional<std::string> language;
  bool auto_language_detection = true;
  std::optional<std::string> secondary_language;
  bool first_launch = true;
  bool sound_enabled = true;
  bool auto_paste = true;
  bool launch_at_login = false;
  std::optional<std::string> mic_device;
  bool show_recording_overlay = true;
  std::optional<std::uint32_t> history_retention_days;
  std::vector<VocabularyEntry> vocabulary;
  std::optional<OverlayPosition> overlay_position;
  bool subtitle_translation_enabled = false;
  std::optional<std::string> subtitle_target_language;
  std::uint32_t subtitle_font_size = 20;
  std::string subtitle_position = default_subtitle_position;
  std::string theme = default_theme;

  // The built-in defaults (note: a key missing from a file reads `soundEnabled` as false).
  static AppSettings defaults() { return AppSettings{}; }

  // The language codes (zero, one or two) that language routing tries.
  std::vector<std::string> language_candidates() const;

  bool operator==(const AppSettings&) const = default;
};

// <product folder>/settings.json
std::filesystem::path settings_path();

// The largest settings file that is read; a larger one counts as unreadable.
inline constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// Never fails: every problem ends in the defaults with an Info or Warn line.
// Legacy values are replaced in memory only. Only a regular file is read (a FIFO or
// a device in its place is never opened in a way that waits, and is left as it is);
// links are followed. What was read is remembered for the next save.
AppSettings load();

// Writes the pretty form through a temporary file and a rename in the file's own
// folder; saves from different threads are serialised. When settings.json is a
// symbolic link, the file it leads to is replaced and the link stays.
//
// When the file changed on disk since this process last read or wrote it (a hand
// edit), it is read again: the fields in which `settings` differs from what the file
// held then are applied over its new content, with an Info line. The record written
// is returned; callers keep it as the live record.
//
// Errors: "failed to create settings dir: {}", "failed to serialize settings: {}",
// "failed to write settings: {}" (also "... is not a regular file" for a FIFO, a
// device or a folder in the file's place, which is left untouched).
std::expected<AppSettings, std::string> save(const AppSettings& settings);

// `current` with every field in which `changed` differs from `base` taken from `changed`.
AppSettings apply_changes(const AppSettings& base, const AppSettings& changed, AppSettings current);

// The text up to the first "-" or "_", ASCII letters lowered.
std::string base_language_code(std::string_view code);

void to_json(common::json::Json& json, const OverlayPosition& position);
void to_json(common::json::Json& json, const VocabularyEntry& entry);
void to_json(common::json::Json& json, const AppSettings& settings);

// The one reader for the file and for the `newSettings` argument of update_settings.
std::expected<OverlayPosition, std::string> read_json(const common::json::Json& json, std::type_identity<OverlayPosition>);
std::expected<VocabularyEntry, std::string> read_json(const common::json::Json& json, std::type_identity<VocabularyEntry>);
std::expected<AppSettings, std::string> read_json(const common::json::Json& json, std::type_identity<AppSettings>);

// Parses a whole settings text (the file's content).
std::expected<AppSettings, std::string> parse_settings(std::string_view text);

}  // namespace settings
