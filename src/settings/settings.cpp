// Reading and writing the settings file.
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace settings {

namespace json = common::json;

namespace {

constexpr std::string_view kLogTarget = "tallowmere_lib::settings";

// Shortcuts of earlier versions that no longer register; they read as the default.
constexpr std::array<std::string_view, 4> kLegacyHotkeys{"super+d", "alt+\u2202", "ctrl+shift+space", "alt+space"};

void replace_legacy_values(AppSettings& s) {
  if (std::find(kLegacyHotkeys.begin(), kLegacyHotkeys.end(), s.hotkey) != kLegacyHotkeys.end()) {
    s.hotkey = default_hotkey;
  }
  // Intended: a stored Whisper choice reads back as the system recogniser at every start.
  if (s.engine == "whisper") s.engine = default_engine;
}

// Serialises saves so two threads never interleave or land out of order; also
// guards what is known of each file.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

// What this process last read from or wrote to a settings file: its bytes (none
// when there was no file it could read) and the record they stand for (as read,
// before legacy values are replaced; the defaults when they did not read).
struct KnownFile {
  std::optional<std::string> text;
  AppSettings record;
};

// By path: tests and tools may point the product folder elsewhere between calls.
std::map<std::filesystem::path, KnownFile>& known_files() {
  static std::map<std::filesystem::path, KnownFile> files;
  return files;
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// What is at a path, links followed; a missing entry is no error.
enum class Entry { Missing, Regular, Other };
std::expected<Entry, std::string> entry_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    return std::unexpected(system_text(errno));
  }
  return S_ISREG(info.st_mode) ? Entry::Regular : Entry::Other;
}

// The file a save replaces: the path itself, or, while it is a symbolic link, what
// the link names (relative to the link's folder), so a link into another folder
// stays a link and the file it leads to gets the new content. A dangling link leads
// to the file it names.
std::expected<std::filesystem::path, std::string> write_target(std::filesystem::path path) {
  constexpr int kMostLinks = 40;
  for (int links = 0; links <= kMostLinks; ++links) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(system_text(errno));
    }
    if (!S_ISLNK(info.st_mode)) return path;
    std::error_code ec;
    auto named = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.message());
    path = named.is_absolute() ? named : path.parent_path() / named;
  }
  return std::unexpected(system_text(ELOOP));
}

// The content of the settings file at `path` as the program reads it.
struct FileContent {
  std::optional<std::string> text;    // the bytes, when they could be read
  std::optional<AppSettings> record;  // what they read as, before legacy values
  std::string problem;                // why there is no record
};

FileContent read_content(const std::filesystem::path& path) {
  FileContent content;
  auto text = common::files::read_regular_file(path, kMaxSettingsFileBytes);
  if (!text) {
    content.problem = text.error();
    return content;
  }
  content.text = std::move(*text);
  if (!common::utf8::is_valid(*content.text)) {
    content.problem = "invalid UTF-8";
    return content;
  }
  auto parsed = parse_settings(*content.text);
  if (!parsed) {
    content.problem = parsed.error();
    return content;
  }
  content.record = std::move(*parsed);
  return content;
}

// A settings file that could not be read would be gone for good after a save over
// it (truncated, garbage, hand-edited wrongly): it is kept beside as
// "settings.json.unreadable-<stamp>" first.
void keep_unreadable_aside(const std::filesystem::path& path) {
  const std::string stamp = common::time::format_utc(common::time::now(), "%Y%m%d-%H%M%S");
  std::filesystem::path aside = path;
  aside += ".unreadable-" + stamp;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
    aside = path;
    aside += fmt::format(".unreadable-{}-{}", stamp, n);
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    common::log::warn(kLogTarget, "could not keep the unreadable settings file aside as {}: {}", aside.string(),
                      ec.message());
    return;
  }
  common::log::warn(kLogTarget, "the settings file could not be read; it was kept as {}", aside.string());
}

// Every field of the record, for the caller's change laid over a hand-edited file.
template <class Visit>
void for_each_field(Visit&& visit) {
  visit(&AppSettings::hotkey);
  visit(&AppSettings::engine);
  visit(&AppSettings::model);
  visit(&AppSettings::language);
  visit(&AppSettings::auto_language_detection);
  visit(&AppSettings::secondary_language);
  visit(&AppSettings::first_launch);
  visit(&AppSettings::sound_enabled);
  visit(&AppSettings::auto_paste);
  visit(&AppSettings::launch_at_login);
  visit(&AppSettings::mic_device);
  visit(&AppSettings::show_recording_overlay);
  visit(&AppSettings::history_retention_days);
  visit(&AppSettings::vocabulary);
  visit(&AppSettings::overlay_position);
  visit(&AppSettings::subtitle_translation_enabled);
  visit(&AppSettings::subtitle_target_language);
  visit(&AppSettings::subtitle_font_size);
  visit(&AppSettings::subtitle_position);
  visit(&AppSettings::theme);
}

}  // namespace

std::vector<std::string> AppSettings::language_candidates() const {
  std::vector<std::string> candidates;
  if (language && !language->empty()) candidates.push_back(*language);
  if (!auto_language_detection) return candidates;
  std::string secondary = secondary_language && !secondary_language->empty() ? *secondary_language : "en";
  if (candidates.empty()) return candidates;
  if (base_language_code(candidates.front()) == base_language_code(secondary)) return candidates;
  candidates.push_back(std::move(secondary));
  return candidates;
}

AppSettings apply_changes(const AppSettings& base, const AppSettings& changed, AppSettings current) {
  for_each_field([&](auto field) {
    if (changed.*field != base.*field) current.*field = changed.*field;
  });
  return current;
}

std::string base_language_code(std::string_view code) {
  return common::strings::ascii_lower(code.substr(0, code.find_first_of("-_")));
}

std::filesystem::path settings_path() { return common::paths::product_dir() / "settings.json"; }

void to_json(json::Json& out, const OverlayPosition& position) {
  out = json::Json::object();
  out["x"] = json::from_f64(position.x);
  out["y"] = json::from_f64(position.y);
}

void to_json(json::Json& out, const VocabularyEntry& entry) {
  out = json::Json::object();
  out["from"] = entry.from;
  out["to"] = entry.to;
}

void to_json(json::Json& out, const AppSettings& s) {
  out = json::Json::object();
  out["hotkey"] = s.hotkey;
  out["engine"] = s.engine;
  out["model"] = s.model;
  out["language"] = json::from_optional(s.language);
  out["autoLanguageDetection"] = s.auto_language_detection;
  out["secondaryLanguage"] = json::from_optional(s.secondary_language);
  out["firstLaunch"] = s.first_launch;
  out["soundEnabled"] = s.sound_enabled;
  out["autoPaste"] = s.auto_paste;
  out["launchAtLogin"] = s.launch_at_login;
  out["micDevice"] = json::from_optional(s.mic_device);
  out["showRecordingOverlay"] = s.show_recording_overlay;
  out["historyRetentionDays"] = json::from_optional(s.history_retention_days);
  json::Json vocabulary = json::Json::array();
  for (const auto& entry : s.vocabulary) vocabulary.push_back(entry);
  out["vocabulary"] = std::move(vocabulary);
  out["overlayPosition"] = json::from_optional(s.overlay_position);
  out["subtitleTranslationEnabled"] = s.subtitle_translation_enabled;
  out["subtitleTargetLanguage"] = json::from_optional(s.subtitle_target_language);
  out["subtitleFontSize"] = s.subtitle_font_size;
  out["subtitlePosition"] = s.subtitle_position;
  out["theme"] = s.theme;
}

std::expected<OverlayPosition, std::string> read_json(const json::Json& value, std::type_identity<OverlayPosition>) {
  auto reader = json::RecordReader::open(value, "struct OverlayPosition", {"x", "y"});
  if (!reader) return std::unexpected(reader.error());
  auto x = reader->required<double>("x");
  if (!x) return std::unexpected(x.error());
  auto y = reader->required<double>("y");
  if (!y) return std::unexpected(y.error());
  return OverlayPosition{*x, *y};
}

std::expected<VocabularyEntry, std::string> read_json(const json::Json& value, std::type_identity<VocabularyEntry>) {
  auto reader = json::RecordReader::open(value, "struct VocabularyEntry", {"from", "to"});
  if (!reader) return std::unexpected(reader.error());
  auto from = reader->required<std::string>("from");
  if (!from) return std::unexpected(from.error());
  auto to = reader->required<std::string>("to");
  if (!to) return std::unexpected(to.error());
  return VocabularyEntry{std::move(*from), std::move(*to)};
}

std::expected<AppSettings, std::string> read_json(const json::Json& value, std::type_identity<AppSettings>) {
  auto reader = json::RecordReader::open(
      value, "struct AppSettings",
      {"hotkey", "engine", "model", "language", "autoLanguageDetection", "secondaryLanguage", "firstLaunch",
       "soundEnabled", "autoPaste", "launchAtLogin", "micDevice", "showRecordingOverlay", "historyRetentionDays",
       "vocabulary", "overlayPosition", "subtitleTranslationEnabled", "subtitleTargetLanguage", "subtitleFontSize",
       "subtitlePosition", "theme"});
  if (!reader) return std::unexpected(reader.error());

  AppSettings s;
  std::string error;
  // Takes one field's result; the first error wins and discards the whole record.
  auto take = [&error](auto&& result, auto& field) {
    if (!error.empty()) return;
    if (!result) {
      error = result.error();
      return;
    }
    field = std::move(*result);
  };
  take(reader->required<std::string>("hotkey"), s.hotkey);
  take(reader->or_value<std::string>("engine", default_engine), s.engine);
  take(reader->required<std::string>("model"), s.model);
  take(reader->optional<std::string>("language"), s.language);
  take(reader->or_value<bool>("autoLanguageDetection", true), s.auto_language_detection);
  take(reader->optional<std::string>("secondaryLanguage"), s.secondary_language);
  take(reader->or_value<bool>("firstLaunch", true), s.first_launch);
  take(reader->or_value<bool>("soundEnabled", false), s.sound_enabled);
  take(reader->or_value<bool>("autoPaste", true), s.auto_paste);
  take(reader->or_value<bool>("launchAtLogin", false), s.launch_at_login);
  take(reader->optional<std::string>("micDevice"), s.mic_device);
  take(reader->or_value<bool>("showRecordingOverlay", true), s.show_recording_overlay);
  take(reader->optional<std::uint32_t>("historyRetentionDays"), s.history_retention_days);
  take(reader->or_value<std::vector<VocabularyEntry>>("vocabulary", {}), s.vocabulary);
  take(reader->optional<OverlayPosition>("overlayPosition"), s.overlay_position);
  take(reader->or_value<bool>("subtitleTranslationEnabled", false), s.subtitle_translation_enabled);
  take(reader->optional<std::string>("subtitleTargetLanguage"), s.subtitle_target_language);
  take(reader->or_value<std::uint32_t>("subtitleFontSize", 20), s.subtitle_font_size);
  take(reader->or_value<std::string>("subtitlePosition", default_subtitle_position), s.subtitle_position);
  take(reader->or_value<std::string>("theme", default_theme), s.theme);
  if (!error.empty()) return std::unexpected(error);
  return s;
}

std::expected<AppSettings, std::string> parse_settings(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return json::decode<AppSettings>(*value);
}

AppSettings load() {
  const auto path = settings_path();
  AppSettings s;
  FileContent content;
  auto entry = entry_at(path);
  if (entry && *entry == Entry::Other) {
    // A FIFO would block a reader until a writer comes; a folder or a device is not
    // ours to replace either. It stays as it is, and saves are refused while it is there.
    common::log::warn(kLogTarget, "the settings file {} is not a regular file; using defaults and leaving it as it is",
                      path.string());
    s = AppSettings::defaults();
  } else {
    content = read_content(path);
    if (content.record) {
      s = *content.record;
    } else if (!content.text || !common::utf8::is_valid(*content.text)) {
      common::log::info(kLogTarget, "no settings file found, using defaults");
      s = AppSettings::defaults();
    } else {
      common::log::warn(kLogTarget, "malformed settings file, using defaults: {}", content.problem);
      s = AppSettings::defaults();
    }
  }
  {
    std::lock_guard lock(save_lock());
    known_files()[path] = KnownFile{content.text, content.record.value_or(s)};
  }
  replace_legacy_values(s);
  return s;
}

std::expected<AppSettings, std::string> save(const AppSettings& s) {
  std::lock_guard lock(save_lock());
  const auto path = settings_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("failed to create settings dir: " + ec.message());
  auto target = write_target(path);
  if (!target) return std::unexpected("failed to write settings: " + target.error());
  auto entry = entry_at(*target);
  if (!entry) return std::unexpected("failed to write settings: " + entry.error());
  if (*entry == Entry::Other) {
    return std::unexpected(fmt::format("failed to write settings: {} is not a regular file", target->string()));
  }

  AppSettings out = s;
  if (*entry == Entry::Regular) {
    auto content = read_content(*target);
    auto known = known_files().find(path);
    if (!content.record) {
      keep_unreadable_aside(*target);
    } else if (known != known_files().end() && content.text != known->second.text) {
      // Changed by someone else since it was last read or written here: their edit
      // stays, and only what the caller changed is laid over it.
      out = apply_changes(known->second.record, s, *content.record);
      common::log::info(kLogTarget, "the settings file {} changed on disk since it was last read; the change is "
                        "applied over its new content", target->string());
    }
  }

  std::string text;
  try {
    json::Json value = out;
    text = json::dump_pretty(value);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("failed to serialize settings: ") + error.what());
  }
  if (auto written = common::files::write_atomically(*target, text); !written) {
    return std::unexpected("failed to write settings: " + written.error());
  }
  known_files()[path] = KnownFile{std::move(text), out};
  return out;
}

}  // namespace settings
