// The settings file: what each content reads as, the exact pretty form, saving.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/files.hpp"
#include "settings/settings.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

using settings::AppSettings;
using common::log::Level;

namespace {

// Checks how the settings file is read and written, using real files at settings_path. Tests of
// reading put chosen text in place, call load, and compare the record and the log lines it gives.
// Content that load cannot use yields the defaults, so a save has to set such a file aside first,
// and it must refuse when the entry is not a regular file. Other tests cover the exact text
// written, saves from several threads, links, and the language list derived from a record. The
// settings path is shared state, so the tests that put links or FIFOs there remove them at the
// end.
void write_settings_file(std::string_view text) {
  auto path = settings::settings_path();
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(common::files::write_atomically(path, text));
}

// The record a file holding only the required keys reads as.
AppSettings minimal() {
  AppSettings s;
  s.hotkey = "ctrl+k";
  s.model = "small";
  // A fresh AppSettings has sound on, but a file without soundEnabled reads as false. The other
  // optional keys, when absent, keep the values of a fresh record, so this is the one that needs
  // setting here.
  s.sound_enabled = false;
  return s;
}

}  // namespace

TEST(SettingsFile, MissingFileGivesDefaultsAnInfoLineAndCreatesNothing) {
  test_support::LogCapture log;
  EXPECT_EQ(settings::load(), AppSettings::defaults());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].target, "tallowmere_lib::settings");
  EXPECT_EQ(lines[0].message, "no settings file found, using defaults");
  EXPECT_FALSE(std::filesystem::exists(settings::settings_path()));
}

TEST(SettingsFile, ContentsTable) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<AppSettings> expected;  // nullopt: the defaults, after a Warn line
    std::string warn_contains = {};
  };
  AppSettings legacy_engine = minimal();
  legacy_engine.engine = "apple_speech";
  // Old hotkeys are matched by exact text: alt+space and its U+2202 form become alt+d, while
  // Alt+Space is kept as written.
  AppSettings capital_hotkey = minimal();
  capital_hotkey.hotkey = "Alt+Space";
  AppSettings legacy_hotkey = minimal();
  legacy_hotkey.hotkey = "alt+d";
  // For an optional field null means the same as an absent key, so this stays equal to minimal().
  // For engine, which is not optional, null rejects the file.
  AppSettings with_nulls = minimal();
  // Two rows expect this record, one with named members and one with arrays: [10.5,-3] must fill x
  // and y, and the vocabulary pair must fill from and to, in that order.
  AppSettings full = minimal();
  full.language = "ja";
  full.history_retention_days = 30;
  full.vocabulary = {{"tallow mere", "Tallowmere"}};
  full.overlay_position = settings::OverlayPosition{10.5, -3};
  full.subtitle_font_size = 28;
  full.theme = "neon";  // unknown texts are kept as they are

  // The texts on the failing rows are fragments of the logged message, enough to tell which check
  // rejected the file. One bad field loses the whole record: a font size of 20.5 gives the
  // defaults, not the file's hotkey with a default size.
  const Case cases[] = {
      {"only required keys", R"({"hotkey":"ctrl+k","model":"small"})", minimal()},
      {"unknown keys skipped", R"({"hotkey":"ctrl+k","model":"small","future":{"a":[1]}})", minimal()},
      {"legacy engine", R"({"hotkey":"ctrl+k","model":"small","engine":"whisper"})", legacy_engine},
      {"legacy hotkey", R"({"hotkey":"alt+space","model":"small"})", legacy_hotkey},
      {"legacy hotkey with U+2202", "{\"hotkey\":\"alt+\xE2\x88\x82\",\"model\":\"small\"}", legacy_hotkey},
      {"capitals are not legacy", R"({"hotkey":"Alt+Space","model":"small"})", capital_hotkey},
      {"nulls for optional fields", R"({"hotkey":"ctrl+k","model":"small","language":null,"overlayPosition":null})",
       with_nulls},
      {"fields of every kind",
       R"({"hotkey":"ctrl+k","model":"small","language":"ja","historyRetentionDays":30,
           "vocabulary":[{"from":"tallow mere","to":"Tallowmere"}],"overlayPosition":{"x":10.5,"y":-3},
           "subtitleFontSize":28,"theme":"neon"})",
       full},
      {"positional overlay position", R"({"hotkey":"ctrl+k","model":"small","overlayPosition":[10.5,-3],
           "language":"ja","historyRetentionDays":30,"vocabulary":[["tallow mere","Tallowmere"]],
           "subtitleFontSize":28,"theme":"neon"})",
       full},
      {"empty object", "{}", std::nullopt, "missing field `hotkey`"},
      {"missing model", R"({"hotkey":"ctrl+k"})", std::nullopt, "missing field `model`"},
      {"font size 20.5", R"({"hotkey":"a","model":"b","subtitleFontSize":20.5})", std::nullopt, "floating point"},
      {"font size -1", R"({"hotkey":"a","model":"b","subtitleFontSize":-1})", std::nullopt, "integer `-1`"},
      {"font size as text", R"({"hotkey":"a","model":"b","subtitleFontSize":"20"})", std::nullopt, "string \"20\""},
      {"engine null", R"({"hotkey":"a","model":"b","engine":null})", std::nullopt, "invalid type: null"},
      {"duplicate key", R"({"hotkey":"a","model":"b","model":"c"})", std::nullopt, "duplicate field `model`"},
      {"overlay without y", R"({"hotkey":"a","model":"b","overlayPosition":{"x":1}})", std::nullopt,
       "missing field `y`"},
      {"vocabulary entry without to", R"({"hotkey":"a","model":"b","vocabulary":[{"from":"x"}]})", std::nullopt,
       "missing field `to`"},
      {"not an object", "[1,2]", std::nullopt, "struct AppSettings"},
      {"trailing text", R"({"hotkey":"a","model":"b"} x)", std::nullopt, "parse error"},
      {"truncated file", R"({"hotkey":"a","mod)", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings_file(c.content);
    test_support::LogCapture log;
    auto loaded = settings::load();
    auto lines = log.lines();
    if (c.expected) {
      EXPECT_EQ(loaded, *c.expected);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(loaded, AppSettings::defaults());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, Level::Warn);
      EXPECT_TRUE(lines[0].message.starts_with("malformed settings file, using defaults: ")) << lines[0].message;
      EXPECT_NE(lines[0].message.find(c.warn_contains), std::string::npos) << lines[0].message;
    }
  }
}

TEST(SettingsFile, InvalidUtf8CountsAsNoFile) {
  // The byte FF cannot occur in UTF-8. Such a file logs the same Info line as an absent one, but
  // it is still there, and a later save has to keep it aside.
  write_settings_file("{\"hotkey\":\"a\xff\",\"model\":\"b\"}");
  test_support::LogCapture log;
  EXPECT_EQ(settings::load(), AppSettings::defaults());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "no settings file found, using defaults");
}

TEST(SettingsFile, LegacyEngineStaysInTheFileUntilTheNextSave) {
  write_settings_file(R"({"hotkey":"a","model":"b","engine":"whisper"})");
  EXPECT_EQ(settings::load().engine, "apple_speech");
  // load changes the record in memory and writes nothing back, so the old engine must still be
  // found on disk.
  EXPECT_NE(common::files::read_all(settings::settings_path())->find("\"whisper\""), std::string::npos);
}

TEST(SettingsFile, PrettyFormIsByteExact) {
  AppSettings s;
  s.overlay_position = settings::OverlayPosition{12, 0.1};
  s.vocabulary = {{"a", "B"}};
  ASSERT_TRUE(settings::save(s));
  // Comparing bytes catches what a parser would accept: another key order or indent, omitted
  // nulls, 12 in place of 12.0, or a newline at the end.
  EXPECT_EQ(*common::files::read_all(settings::settings_path()),
            "{\n"
            "  \"hotkey\": \"alt+d\",\n"
            "  \"engine\": \"apple_speech\",\n"
            "  \"model\": \"base\",\n"
            "  \"language\": null,\n"
            "  \"autoLanguageDetection\": true,\n"
            "  \"secondaryLanguage\": null,\n"
            "  \"firstLaunch\": true,\n"
            "  \"soundEnabled\": true,\n"
            "  \"autoPaste\": true,\n"
            "  \"launchAtLogin\": false,\n"
            "  \"micDevice\": null,\n"
            "  \"showRecordingOverlay\": true,\n"
            "  \"historyRetentionDays\": null,\n"
            "  \"vocabulary\": [\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"B\"\n"
            "    }\n"
            "  ],\n"
            "  \"overlayPosition\": {\n"
            "    \"x\": 12.0,\n"
            "    \"y\": 0.1\n"
            "  },\n"
            "  \"subtitleTranslationEnabled\": false,\n"
            "  \"subtitleTargetLanguage\": null,\n"
            "  \"subtitleFontSize\": 20,\n"
            "  \"subtitlePosition\": \"bottom\",\n"
            "  \"theme\": \"system\"\n"
            "}");
  AppSettings empty;
  ASSERT_TRUE(settings::save(empty));
  EXPECT_NE(common::files::read_all(settings::settings_path())->find("\"vocabulary\": [],\n"), std::string::npos);
}

TEST(SettingsFile, SaveCreatesTheFolderAndRoundTrips) {
  EXPECT_EQ(settings::settings_path(),
            std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "Tallowmere" / "settings.json");
  EXPECT_FALSE(std::filesystem::exists(settings::settings_path().parent_path()));
  AppSettings s;
  s.engine = "whisper";
  s.language = "pt_BR";
  // This and the next values are hard to carry through text: quotes need escaping, a non-ASCII
  // letter must survive, 0 days must not turn into null, and -1e300 must keep its magnitude.
  s.mic_device = "USB \"Mic\" \u00e9";
  s.history_retention_days = 0;
  s.overlay_position = settings::OverlayPosition{-1e300, 3.5};
  s.sound_enabled = false;
  ASSERT_TRUE(settings::save(s));
  auto loaded = settings::load();
  s.engine = "apple_speech";  // the legacy rule applies on every read
  EXPECT_EQ(loaded, s);
}

TEST(SettingsFile, SaveReportsAFolderThatCannotBeCreated) {
  auto config = std::filesystem::path(std::getenv("XDG_CONFIG_HOME"));
  std::filesystem::create_directories(config);
  // A regular file at the folder's path makes its creation fail whatever rights the test runs
  // with.
  ASSERT_TRUE(common::files::write_atomically(config / "Tallowmere", "a file where the folder should be"));
  auto saved = settings::save(AppSettings{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("failed to create settings dir: ")) << saved.error();
}

TEST(SettingsFile, ConcurrentSavesNeverExposeATornFile) {
  // The reader counts an absent file as torn, so one must exist before it starts.
  ASSERT_TRUE(settings::save(AppSettings{}));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      auto text = common::files::read_all(settings::settings_path());
      if (!text || !settings::parse_settings(*text)) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        AppSettings s;
        s.hotkey = "ctrl+" + std::to_string(t);
        s.subtitle_font_size = static_cast<std::uint32_t>(i);
        // The list grows from 0 to 39 entries, so the files differ in length, and a write in place
        // could leave a cut or mixed text for the reader to catch.
        s.vocabulary.assign(static_cast<std::size_t>(i), settings::VocabularyEntry{"x", "y"});
        EXPECT_TRUE(settings::save(s));
      }
    });
  }
  // The writers are joined before done is set; raising it earlier would let the reader stop while
  // saves are still running.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // Whichever thread saves last, its final save has i = 39, because a thread saves in rising
  // order. The hotkey is not compared, as the winning thread is not determined.
  EXPECT_EQ(settings::load().subtitle_font_size, 39u);
}

TEST(LanguageCandidates, Table) {
  // The rows spell out the rules. No language gives no candidates, even with a secondary one.
  // Detection off leaves the language alone. A secondary of the same base language adds nothing,
  // so pt_BR with PT gives pt_BR. Without a secondary, en is added unless the language is already
  // English.
  struct Case {
    std::optional<std::string> language;
    bool detection;
    std::optional<std::string> secondary;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, true, std::nullopt, {}},
      {std::nullopt, true, "de", {}},
      {"ja", true, std::nullopt, {"ja", "en"}},
      {"en-US", true, std::nullopt, {"en-US"}},
      {"pt_BR", true, "PT", {"pt_BR"}},
      {"ja", false, "de", {"ja"}},
      {"", true, std::nullopt, {}},
      {"ja", true, "", {"ja", "en"}},
      {"ja", true, "de-AT", {"ja", "de-AT"}},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.language = c.language;
    s.auto_language_detection = c.detection;
    s.secondary_language = c.secondary;
    EXPECT_EQ(s.language_candidates(), c.expected) << c.language.value_or("<none>");
  }
}

namespace {

std::vector<std::filesystem::path> kept_aside() {
  std::vector<std::filesystem::path> out;
  // directory_iterator throws on an absent folder, so calling this helper creates the settings
  // folder as a side effect.
  std::filesystem::create_directories(settings::settings_path().parent_path());
  for (const auto& entry : std::filesystem::directory_iterator(settings::settings_path().parent_path())) {
    if (entry.path().filename().string().starts_with("settings.json.unreadable-")) out.push_back(entry.path());
  }
  return out;
}

}  // namespace

// The defaults a file that cannot be read gives must not be saved over it: the file
// is kept beside, byte for byte, once.
TEST(SettingsFile, SaveOverAnUnreadableFileKeepsItAside) {
  struct Case {
    const char* name;
    std::string content;
  };
  std::string garbage(50 * 1024 * 1024, '\0');
  // A fixed pattern makes failures repeatable. It starts 0, 138, 25, since 7919 % 251 = 138 and
  // 15838 % 251 = 25. Byte 138 is a continuation byte with no lead byte before it, so the text is
  // not valid UTF-8.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
  const std::vector<Case> cases = {
      {"truncated", R"({"hotkey":"ctrl+k","model":"sm)"},
      {"invalid UTF-8", "{\"hotkey\":\"a\xff\",\"model\":\"b\"}"},
      {"50 MB of garbage", garbage},
      {"a required key missing", R"({"model":"small"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& old : kept_aside()) std::filesystem::remove(old);
    write_settings_file(c.content);
    EXPECT_EQ(settings::load(), AppSettings::defaults());

    // Opened after the load above, which may log its own line about the bad file; the single line
    // expected below is then the Warn from save.
    test_support::LogCapture log;
    AppSettings changed = AppSettings::defaults();
    // Must differ from the defaults, or the load below would look right even if it had fallen back
    // to them.
    changed.model = "tiny";
    ASSERT_TRUE(settings::save(changed));
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    // EXPECT_TRUE around == keeps a mismatch from printing 50 MB of content.
    EXPECT_TRUE(common::files::read_all(aside[0]).value_or("") == c.content);
    EXPECT_EQ(settings::load(), changed);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_NE(lines[0].message.find(aside[0].string()), std::string::npos) << lines[0].message;

    // The new file reads: later saves keep nothing more.
    ASSERT_TRUE(settings::save(changed));
    EXPECT_EQ(kept_aside().size(), 1u);
  }
  // Without a file there is nothing to keep.
  for (const auto& old : kept_aside()) std::filesystem::remove(old);
  std::filesystem::remove(settings::settings_path());
  ASSERT_TRUE(settings::save(AppSettings::defaults()));
  EXPECT_TRUE(kept_aside().empty());
}

// What stands in the settings file's place and is not a regular file (a FIFO, which
// would hold an open until a writer came, a folder, a link to a FIFO) is never
// waited for and never replaced: reading gives the defaults with a Warn line, saving
// is refused.
TEST(SettingsFile, AnEntryThatIsNotARegularFileIsLeftAlone) {
  namespace fs = std::filesystem;
  const fs::path path = settings::settings_path();
  const fs::path elsewhere = test_support::test_root() / "a-fifo";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path named;  // the entry the refusal names
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, path},
      {"folder", [&] { fs::create_directories(path / "inside"); }, path},
      {"link to a FIFO",
       [&] {
         // The FIFO lies outside the settings folder, and the refusal must name it, the place the
         // link leads to, rather than the link.
         ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
         fs::create_symlink(elsewhere, path);
       },
       elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link without following it, so the FIFO behind it needs its own removal;
    // mkfifo fails if the name is taken.
    fs::remove_all(path);
    fs::remove_all(elsewhere);
    fs::create_directories(path.parent_path());
    c.make();
    // symlink_status looks at the entry itself, so the third row records a link and not a FIFO.
    // The same call after the save shows whether the entry was replaced.
    const auto kind = fs::symlink_status(path).type();

    test_support::LogCapture log;
    EXPECT_EQ(settings::load(), AppSettings::defaults());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_NE(lines[0].message.find("is not a regular file"), std::string::npos) << lines[0].message;

    AppSettings changed = AppSettings::defaults();
    changed.model = "tiny";
    auto saved = settings::save(changed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "failed to write settings: " + c.named.string() + " is not a regular file");
    EXPECT_EQ(fs::symlink_status(path).type(), kind);
    // An aside copy or a temporary file from the refused save would turn up here beside the entry.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      EXPECT_EQ(entry.path(), path) << "nothing kept aside or left over";
    }
  }
  fs::remove_all(path);
  fs::remove_all(elsewhere);
}

// A link whose file is gone leads the save to that file; the link stays.
TEST(SettingsFile, ADanglingLinkGetsItsFileBack) {
  namespace fs = std::filesystem;
  const fs::path path = settings::settings_path();
  const fs::path target = test_support::test_root() / "dotfiles-gone" / "settings.json";
  fs::create_directories(target.parent_path());
  fs::create_directories(path.parent_path());
  fs::remove_all(path);
  fs::create_symlink(target, path);
  EXPECT_EQ(settings::load(), AppSettings::defaults());
  AppSettings changed = AppSettings::defaults();
  changed.theme = "light";
  auto saved = settings::save(changed);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, changed);
  // Renaming a new file over path would turn the link into a regular file, so the save has to
  // write where the link leads. The next check looks at the target without following links, so it
  // must be a real file.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(settings::load(), changed);
  // Removes the link and not its target, so the settings path is free again.
  fs::remove(path);
}
