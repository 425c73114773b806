// Permissions, panes, the login item, files and programs, and the diagnostics text.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/diagnostics.hpp"
#include "app/system_commands.hpp"
#include "command_host.hpp"
#include "support/log_capture.hpp"
#include "platform/autostart.hpp"
#include "support/pulse_server.hpp"

namespace {

using app_test::CommandHost;
using common::json::Json;

// The stream is a temporary and closes at the end of its statement, so the content is complete on
// disk when the path is returned. Writing to an existing name replaces the old content.
std::filesystem::path write_log(const std::string& name, const std::string& content) {
  auto path = test_support::test_root() / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Puts the ending after every line, the last one included, whereas joined below puts newlines
// between lines and none at the end. The pair therefore also shows that log_tail drops the final
// newline.
std::string numbered_lines(int count, const char* ending = "\n") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += fmt::format("line {}{}", i, ending);
  return out;
}

std::string joined(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}line {}", i == from ? "" : "\n", i);
  return out;
}

TEST(Diagnostics, TheTailOfTheLog) {
  const auto missing = test_support::test_root() / "absent.log";
  const std::pair<std::optional<std::filesystem::path>, std::string> cases[] = {
      {write_log("350.log", numbered_lines(350)), joined(151, 350)},
      {write_log("3.log", numbered_lines(3)), joined(1, 3)},
      {write_log("no-final-newline.log", "line 1\nline 2"), joined(1, 2)},
      {write_log("crlf.log", numbered_lines(3, "\r\n")), joined(1, 3)},
      {write_log("empty.log", ""), ""},
      {write_log("blank-lines.log", "a\n\nb\n"), "a\n\nb"},
      {write_log("invalid.log", "line 1\n\xff\xfe\n"),
       fmt::format("(no log file at {})", (test_support::test_root() / "invalid.log").string())},
      {missing, fmt::format("(no log file at {})", missing.string())},
      {std::nullopt, "(log file location unavailable)"},
  };
  for (const auto& [file, expected] : cases) {
    EXPECT_EQ(app::diagnostics::log_tail(file), expected) << (file ? file->string() : "none");
  }
}

TEST(Diagnostics, TheWholeText) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // The log's folder may not exist yet, and an output stream does not create folders, so without
  // this the write would fail silently and the log section would be wrong.
  std::filesystem::create_directories(host.app->services.log_file.parent_path());
  // Mixed line endings on purpose: the expected text below ends in "first\nsecond", so the log
  // goes through the same clean-up here as in the tail test.
  std::ofstream(host.app->services.log_file, std::ios::binary) << "first\r\nsecond\n";
  EXPECT_EQ(host.value_of("collect_diagnostics"),
            "Tallowmere Diagnostics\n"
            "======================\n"
            "App version: 0.1.2\n"
            "OS: Test OS 1 (x86_64)\n"
            "Engine: apple_speech\n"
            "Model: base\n"
            "Language: auto\n"
            "\n"
            "--- Recent log (last 200 lines) ---\n"
            "first\nsecond");
}

TEST(Diagnostics, TheSystemName) {
  const auto arch = std::string(app::diagnostics::architecture_name());
  // No name and a name of blanks both fall back to "linux", with the architecture still added in
  // brackets.
  EXPECT_EQ(app::diagnostics::os_text(std::nullopt), "linux (" + arch + ")");
  EXPECT_EQ(app::diagnostics::os_text("  "), "linux (" + arch + ")");
  // PRETTY_NAME wins although NAME and VERSION are there too. Without it, as in the plain file
  // below, the two are joined with a space, and double or single quotes are removed: NAME=Tiny and
  // VERSION='3' give "Tiny 3".
  auto release = write_log("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(app::diagnostics::read_os_release(release), "Debian GNU/Linux 12 (bookworm)");
  auto plain = write_log("os-release-plain", "NAME=Tiny\nVERSION='3'\n");
  EXPECT_EQ(app::diagnostics::read_os_release(plain), "Tiny 3");
  EXPECT_EQ(app::diagnostics::read_os_release(test_support::test_root() / "none"), std::nullopt);
}

TEST(SystemCommands, PermissionsPanesAndDevices) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  EXPECT_EQ(host.value_of("check_mic_permission"), "granted");
  EXPECT_EQ(host.value_of("get_input_devices"), Json::array({"Desk Microphone"}));
  // Events from the start are cleared first, so the one found below belongs to this request. The
  // command itself answers null, and the result follows later as an event, hence the wait.
  host.shell->clear_events();
  EXPECT_TRUE(host.value_of("request_mic_permission").is_null());
  ASSERT_TRUE(CommandHost::wait_until([&] { return !host.shell->events_named("mic-permission").empty(); }));
  EXPECT_EQ(host.shell->events_named("mic-permission")[0].payload, Json(true));
  {
    // The device list is shared with the threads that answer commands, so it is changed under the
    // host's mutex. The lock ends with the block, before the next commands need the list.
    std::lock_guard lock(host.mutex_);
    host.input_devices.clear();
  }
  // Permission is judged by the devices: with an empty list the answer turns from "granted" to
  // "denied", with nothing else changed.
  EXPECT_EQ(host.value_of("check_mic_permission"), "denied");
  EXPECT_EQ(host.value_of("get_input_devices"), Json::array());

  EXPECT_EQ(host.value_of("check_accessibility"), Json(true));
  EXPECT_EQ(host.value_of("request_accessibility"), Json(true));
  for (const char* pane : {"open_microphone_settings", "open_accessibility_settings", "open_screen_recording_settings"}) {
    EXPECT_TRUE(host.value_of(pane).is_null()) << pane;
  }
  using platform::settings_panes::Pane;
  // The order matters as well as the content: each command has to open its own pane, once, in the
  // order of the loop above.
  EXPECT_EQ(host.opened_panes,
            (std::vector<Pane>{Pane::Microphone, Pane::Accessibility, Pane::ScreenRecording}));
}

// The subtitle target and dictation language the settings hold, saved as the pages save them.
void choose_translation(CommandHost& host, std::optional<std::string> target, std::optional<std::string> language) {
  // update_settings is sent the whole settings object, so the current one is read first and three
  // fields changed in it. An absent target or language is written as an explicit null, which
  // clears what an earlier call chose.
  Json settings = host.value_of("get_settings");
  settings["subtitleTranslationEnabled"] = true;
  settings["subtitleTargetLanguage"] = target ? Json(*target) : Json(nullptr);
  settings["language"] = language ? Json(*language) : Json(nullptr);
  host.value_of("update_settings", common::json::dump_compact(Json{{"newSettings", settings}}));
}

// A mode folder of the test's own for the real system-audio program: French to
// Spanish is there, English to Spanish only when `english_spanish`.
std::filesystem::path apertium_modes(bool english_spanish) {
  // The counter gives each call a new folder, apertium-0, then apertium-1 and so on, so an
  // eng-spa.mode written for one case cannot be found by a later case that expects the pair to be
  // missing.
  static int counter = 0;
  const auto data = test_support::test_root() / ("apertium-" + std::to_string(counter++));
  std::filesystem::create_directories(data / "modes");
  std::ofstream(data / "modes" / "fra-spa.mode") << "lt-proc fra-spa.automorf.bin\n";
  if (english_spanish) std::ofstream(data / "modes" / "eng-spa.mode") << "lt-proc eng-spa.automorf.bin\n";
  return data;
}

// Captions are English whatever the dictation language: with French dictation the
// state of Spanish is that of the pair from English, which the page names as it
// always does.
TEST(SystemCommands, TheTranslationStatusIsThatOfThePairFromTheCaptionsLanguage) {
  struct Case {
    bool english_spanish;
    const char* target;
    const char* answer;
  };
  // The same target is installed or needs a download depending on eng-spa.mode alone. The French
  // to Spanish file, present in each case, changes neither answer, and French as a target is
  // unsupported.
  const Case cases[] = {
      {true, "es", R"({"status":"installed","source":"en","target":"es"})"},
      {false, "es", R"({"status":"needsDownload","source":"en","target":"es"})"},
      {false, "fr", R"({"status":"unsupported","source":"en","target":"fr"})"},
  };
  for (const auto& c : cases) {
    ::setenv("APERTIUM_DATADIR", apertium_modes(c.english_spanish).c_str(), 1);
    CommandHost host;
    ASSERT_TRUE(host.started) << host.started.error();
    // These are pieces of JSON, quotes included, so that null goes into the arguments as a real
    // null and not as the string "null". Both sources must give the same answer, with "en" as its
    // source.
    for (const char* source : {R"("fr")", "null"}) {
      const auto args = fmt::format(R"({{"target":"{}","source":{}}})", c.target, source);
      EXPECT_EQ(common::json::dump_compact(host.value_of("get_translation_status", args)), c.answer) << args;
    }
  }
  ::unsetenv("APERTIUM_DATADIR");
}

TEST(SystemCommands, OpenTranslationSettingsLooksUpThePackageOfAMissingPairInTheSoftwareCentre) {
  ::setenv("APERTIUM_DATADIR", apertium_modes(false).c_str(), 1);
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  test_support::LogCapture log;
  // Polls, because the command can answer before the line is logged. It returns false if the text
  // has not turned up when the wait ends.
  auto logged = [&](const std::string& text) {
    return CommandHost::wait_until([&] {
      for (const auto& line : log.lines()) {
        if (line.message == text) return true;
      }
      return false;
    });
  };
  // Copies the list under the mutex, so the comparison works on a snapshot while other threads may
  // still add to the original.
  auto searched = [&] {
    std::lock_guard lock(host.mutex_);
    return host.searched_packages;
  };

  choose_translation(host, "es", std::nullopt);
  EXPECT_TRUE(host.value_of("open_translation_settings").is_null());
  ASSERT_TRUE(logged("opened the software centre on apertium-eng-spa"));
  EXPECT_EQ(searched(), std::vector<std::string>{"apertium-eng-spa"});

  // The captions are English with French dictation too; with no software centre,
  // nothing opens and the page is told.
  choose_translation(host, "es", "fr");
  {
    std::lock_guard lock(host.mutex_);
    host.has_software_centre = false;
  }
  EXPECT_EQ(host.error_of("open_translation_settings"), "no software centre to install apertium-eng-spa with");

  // Nothing to install: a pair no package brings, or no target at all.
  choose_translation(host, "ja", "fr");
  EXPECT_EQ(host.error_of("open_translation_settings"), "translation into ja needs no package that can be installed");
  choose_translation(host, std::nullopt, std::nullopt);
  EXPECT_EQ(host.error_of("open_translation_settings"), "no translation language is chosen: nothing to install");
  // Two searches for four requests: the one that opened, and the one that found no software centre
  // after the package had been worked out. The requests for "ja" and for no target stop before any
  // search.
  EXPECT_EQ(searched(), (std::vector<std::string>{"apertium-eng-spa", "apertium-eng-spa"}));
  ::unsetenv("APERTIUM_DATADIR");

  // A program that cannot answer: nothing opened either.
  choose_translation(host, "es", std::nullopt);
  // With the program missing, the package for the pair cannot be asked for at all. Just the start
  // of the error is compared, as the rest carries the reason the program could not be run.
  host.app->services.capture.system_audio_program = test_support::test_root() / "no-such-program";
  EXPECT_TRUE(host.error_of("open_translation_settings").starts_with("could not ask which package translates into es: "));
}

TEST(SystemCommands, TheSoftwareCentreOfTheDesktopSearchesForAPackage) {
  using Command = std::optional<std::vector<std::string>>;
  const Command gnome = std::vector<std::string>{"gnome-software", "--search=apertium-eng-spa"};
  const Command kde = std::vector<std::string>{"plasma-discover", "--search", "apertium-eng-spa"};
  struct Case {
    const char* desktop;
    std::set<std::string> installed;
    const char* package;
    Command command;
  };
  // The desktop chooses when both programs are installed; otherwise the one that is there is used,
  // so "ubuntu:GNOME" with plasma-discover alone gets the KDE command. The last two rows have a
  // program to run but a name that is refused: "--help" could be read as an option, and "Apertium"
  // has a capital letter.
  const Case cases[] = {
      {"GNOME", {"gnome-software", "plasma-discover"}, "apertium-eng-spa", gnome},
      {"KDE", {"gnome-software", "plasma-discover"}, "apertium-eng-spa", kde},
      {"ubuntu:GNOME", {"plasma-discover"}, "apertium-eng-spa", kde},
      {"", {"gnome-software"}, "apertium-eng-spa", gnome},
      {"XFCE", {}, "apertium-eng-spa", std::nullopt},
      {"GNOME", {"gnome-software"}, "--help", std::nullopt},
      {"GNOME", {"gnome-software"}, "Apertium", std::nullopt},
  };
  for (const auto& c : cases) {
    // Stands in for the search of installed programs, so the result does not depend on the
    // machine. The set holds std::string and its default ordering cannot look up a string_view,
    // hence the conversion.
    auto installed = [&](std::string_view program) { return c.installed.contains(std::string(program)); };
    EXPECT_EQ(app::system_commands::software_search_command(c.package, c.desktop, installed), c.command)
        << c.desktop << " " << c.package;
  }
}

TEST(SystemCommands, TheSoundServersMonitorsAreNoMicrophones) {
  // A microphone over the sink's monitor beside the monitor itself, then the monitor alone.
  for (const bool microphone : {true, false}) {
    // Started before the host, whose real device listing has to find this server, and declared
    // before it so that the server outlives the host.
    auto server = test_support::PulseServer::start({.microphone = microphone});
    ASSERT_TRUE(server) << server.error();
    CommandHost host({.real_input_devices = true});
    ASSERT_TRUE(host.started) << host.started.error();
    // A monitor is an input source to the sound server, yet on its own it has to give "denied" and
    // an empty list. With the microphone there, that one entry is listed and the monitor beside it
    // is not.
    EXPECT_EQ(host.value_of("check_mic_permission"), microphone ? "granted" : "denied") << microphone;
    EXPECT_EQ(host.value_of("get_input_devices"),
              microphone ? Json::array({test_support::PulseServer::kMicrophoneDescription}) : Json::array())
        << microphone;
  }
}

TEST(SystemCommands, FilesAndPrograms) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  auto file = write_log("media.wav", "RIFF");
  std::filesystem::create_symlink(file, test_support::test_root() / "media-link.wav");
  // A link counts as the file it leads to. A folder exists but is no media file, so it gets the
  // same false as a path with nothing there.
  const std::pair<std::filesystem::path, bool> cases[] = {
      {file, true},
      {test_support::test_root() / "media-link.wav", true},
      {test_support::test_root(), false},
      {test_support::test_root() / "nothing.wav", false},
  };
  for (const auto& [path, exists] : cases) {
    EXPECT_EQ(host.value_of("media_file_exists", common::json::dump_compact(Json{{"path", path.string()}})),
              Json(exists))
        << path;
  }
  EXPECT_EQ(host.value_of("is_ffmpeg_available"), Json(true)) << "ffmpeg is installed on the build machines";
  EXPECT_EQ(host.value_of("get_model_statuses"),
            Json::parse(R"([{"model":"tiny","isDownloaded":false},{"model":"base","isDownloaded":false},)"
                        R"({"model":"small","isDownloaded":false},{"model":"medium","isDownloaded":false}])"));
  // No download is running, and cancelling is still answered with null and not with an error.
  EXPECT_TRUE(host.value_of("cancel_model_download").is_null());
}

TEST(SystemCommands, TheLoginItemLeavesTheSettingsAlone) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  EXPECT_EQ(host.value_of("get_autostart"), Json(false));
  EXPECT_TRUE(host.value_of("set_autostart", R"({"enabled":true})").is_null());
  EXPECT_EQ(host.value_of("get_autostart"), Json(true));
  // set_autostart changes the registration alone: the item is now on while launchAtLogin still has
  // its default of false.
  EXPECT_EQ(host.value_of("get_settings")["launchAtLogin"], false);
  // The failure stays in force for the calls that follow, so the three commands can each be
  // checked for their own prefix in front of the same cause.
  host.autostart->fail_with("read-only folder");
  EXPECT_EQ(host.error_of("set_autostart", R"({"enabled":false})"), "failed to disable autostart: read-only folder");
  EXPECT_EQ(host.error_of("set_autostart", R"({"enabled":true})"), "failed to enable autostart: read-only folder");
  EXPECT_EQ(host.error_of("get_autostart"), "failed to check autostart: read-only folder");
}

TEST(Autostart, TheXdgEntry) {
  // The path has a space and a dollar sign because both need care in a desktop entry. The space
  // calls for quotes around the program; the dollar is escaped with a backslash, and that
  // backslash is doubled because the value is itself an escaped string.
  auto autostart = platform::autostart::make_xdg_autostart("/opt/Tallowmere $HOME/bin/tallowmere");
  const auto entry = platform::autostart::autostart_entry_path();
  EXPECT_EQ(entry.filename(), "org.tallowmere.Tallowmere.desktop");
  EXPECT_EQ(entry.parent_path().filename(), "autostart");
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  auto text = common::files::read_all(entry).value();
  // The search text runs up to the newline, so --hidden has to be outside the quotes, as an
  // argument of its own, and the last thing on the Exec line.
  EXPECT_NE(text.find(R"(Exec="/opt/Tallowmere \\$HOME/bin/tallowmere" --hidden)" "\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable()) << "disabling twice is fine";
}

}  // namespace
