// update_settings and the status commands on the real settings file: what is saved,
// what is applied, what is rolled back, in which order overlapping calls apply, hand
// edits and links, and that nothing waits for a running transcription.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "command_host.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "history/sqlite.hpp"
#include "hotkey/hotkey.hpp"
#include "settings/settings.hpp"
#include "support/log_capture.hpp"
#include "transcribe/download.hpp"

namespace {

using app_test::CommandHost;
using common::json::Json;

// Wraps a whole settings record under the argument name that the command reads. Tests send
// complete records, as a page does, and not just the changed fields.
std::string update_args(const Json& settings) { return common::json::dump_compact(Json{{"newSettings", settings}}); }

// Reads the file afresh each time, so a comparison with get_settings checks the disk against
// memory. A failure is recorded and gives a null Json, which differs from any settings record.
Json file_settings(const CommandHost& host) {
  auto text = common::files::read_all(host.settings_file());
  EXPECT_TRUE(text) << text.error();
  auto parsed = common::json::parse(text ? *text : "");
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Json();
}

// The target must match exactly: asking for "tallowmere_lib" leaves out the lines of
// "tallowmere_lib::settings".
std::vector<test_support::LogLine> lines_of(const test_support::LogCapture& logs, std::string_view target) {
  std::vector<test_support::LogLine> out;
  for (auto& line : logs.lines()) {
    if (line.target == target) out.push_back(line);
  }
  return out;
}

using transcribe::download::WhisperModel;

// The generated test model in the place of a catalogue model.
void install_model(WhisperModel model) {
  // Asked for at call time, so this belongs in `before_setup`, when the host's folder is chosen
  // and start-up has not yet looked for a model.
  const auto path = transcribe::download::model_path(model);
  std::filesystem::create_directories(path.parent_path());
  // copy_file throws when the destination exists, so each model can be installed only once in a
  // folder.
  std::filesystem::copy_file(test_support::fixture_dir() / "whisper" / "scripted.bin", path);
}

// One saved session, made `days` days old in the database; its id.
std::string seed_session_days_old(CommandHost& host, int days) {
  records::TranscriptionResult result;
  result.text = "an old note";
  result.segments.push_back({0, 1000, result.text, audio::contract::AudioSource::Mic, std::nullopt, std::nullopt});
  // The lock on the history ends with this statement, before the second connection to the same
  // database is opened below.
  auto saved = host.app->state().history.lock()->save_transcription_result(result, records::SessionMode::Dictation,
                                                                           1000, std::nullopt);
  EXPECT_TRUE(saved) << saved.error();
  if (!saved) return {};
  auto raw = history::sqlite::Connection::open(history::database_path());
  EXPECT_TRUE(raw) << raw.error();
  if (!raw) return {};
  // Saving stamps the session with the present time, so its age can be set only by rewriting the
  // row. With days = 40 the modifier reads '-40 days'; the text keeps the +00:00 offset form.
  auto aged = raw->execute_batch(fmt::format(
      "UPDATE sessions SET created_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-{} days') WHERE id = '{}';",
      days, saved->id));
  EXPECT_TRUE(aged) << aged.error();
  return saved->id;
}

// The speech program finds no recogniser models while this lives.
struct SpeechUnavailable {
  // Changes the environment of the whole process, so it has to be created before the host whose
  // start-up should see it.
  SpeechUnavailable() {
    dir = test_support::test_root() / "no-speech-models";
    std::filesystem::create_directories(dir);
    ::setenv("TALLOWMERE_SPEECH_MODEL_DIR", dir.c_str(), 1);
  }
  // Puts the environment back, so that later tests in the same process are not affected.
  ~SpeechUnavailable() { ::unsetenv("TALLOWMERE_SPEECH_MODEL_DIR"); }
  std::filesystem::path dir;
};

TEST(UpdateSettings, ANoOpUpdateStillSavesAndDoesNothingElse) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // Start-up alone writes no settings file, so the one found further down must come from the
  // update.
  ASSERT_FALSE(std::filesystem::exists(host.settings_file()));
  // Drops the events sent during start-up, so whatever is listed later was caused by the update.
  host.shell->clear_events();
  test_support::LogCapture logs;
  auto settings = host.value_of("get_settings");
  // A successful update answers with null, not with the stored record.
  EXPECT_TRUE(host.value_of("update_settings", update_args(settings)).is_null());
  EXPECT_EQ(file_settings(host), settings);
  EXPECT_TRUE(host.shell->events().empty());
  EXPECT_TRUE(lines_of(logs, "tallowmere_lib").empty());
  EXPECT_EQ(host.registered_shortcut, "alt+d");
}

// A refused shortcut refuses the update as a whole: memory and file keep the record
// before it, and nothing of it is carried out.
TEST(UpdateSettings, ARefusedShortcutRefusesTheWholeUpdate) {
  CommandHost host({.refused_shortcuts = {"ctrl+shift+k"}, .before_setup = [] { install_model(WhisperModel::Base); }});
  ASSERT_TRUE(host.started) << host.started.error();
  ASSERT_TRUE(host.app->state().transcriber_loaded.load()) << "start-up loads the base model";
  // Forty days old, so the one-day retention asked for below would delete it if the refused update
  // were carried out.
  const std::string old_session = seed_session_days_old(host, 40);
  auto before = host.value_of("get_settings");
  before["engine"] = "whisper";
  // Done as an accepted update first, so that `before` is what both memory and the file hold. With
  // Whisper already chosen, the model change below is one that would have an effect.
  ASSERT_TRUE(host.call("update_settings", update_args(before)));
  host.shell->clear_events();
  test_support::LogCapture logs;

  // Every field changed here has an effect that can be observed, and only the shortcut is refused,
  // so each check below covers one effect that must not have happened.
  auto settings = before;
  settings["hotkey"] = "ctrl+shift+k";
  settings["soundEnabled"] = false;
  settings["theme"] = "dark";
  settings["historyRetentionDays"] = 1;
  settings["model"] = "tiny";  // not installed: a swap would leave no model
  settings["subtitleFontSize"] = 28;
  EXPECT_EQ(host.error_of("update_settings", update_args(settings)), "failed to register shortcut: ctrl+shift+k is taken");

  EXPECT_EQ(host.value_of("get_settings"), before);
  EXPECT_EQ(file_settings(host), before);
  EXPECT_EQ(host.registered_shortcut, "alt+d");
  EXPECT_NE(host.shell->theme(), platform::shell::Theme::Dark);
  auto sessions = host.value_of("get_sessions");
  ASSERT_EQ(sessions.size(), 1u) << "no retention clean-up";
  EXPECT_EQ(sessions[0]["id"], old_session);
  EXPECT_EQ(host.value_of("get_app_status"),
            (Json{{"accessibilityGranted", true}, {"modelLoaded", true}, {"modelName", "base"}}));
  EXPECT_TRUE(host.shell->events_named("live-subtitle-config").empty());
  // This message would show an attempted model change even if the status still named the old
  // model.
  for (auto& line : logs.lines()) EXPECT_FALSE(line.message.starts_with("model changed")) << line.message;

  // The same update without the refused shortcut is carried out in full: nothing of
  // the refused one was taken as already applied.
  settings["hotkey"] = "alt+d";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::Dark);
  // The retention of one day now applies, and the session of forty days is gone.
  EXPECT_TRUE(host.value_of("get_sessions").empty());
  // The tiny model has no file, so the update succeeds and the status names it as not loaded.
  EXPECT_EQ(host.value_of("get_app_status"),
            (Json{{"accessibilityGranted", true}, {"modelLoaded", false}, {"modelName", "tiny"}}));
  EXPECT_EQ(host.shell->events_named("live-subtitle-config").size(), 1u);
}

// A hand edit that a save of the program's own takes into memory (the overlay's place,
// saved as a dictation ends) is carried into force like a page's change; one that
// cannot be carried out goes back to what is in force, in memory and in the file.
TEST(UpdateSettings, AHandEditTakenInByTheOverlaySaveIsBroughtIntoForce) {
  CommandHost host({.refused_shortcuts = {"ctrl+shift+k"}});
  ASSERT_TRUE(host.started) << host.started.error();
  ASSERT_TRUE(host.call("update_settings", update_args(host.value_of("get_settings"))));  // the file is there
  hotkey::Dictation dictation{.app = host.app->handle, .shell = host.shell};
  // Writes the edit straight to the file, as an editor would, then moves the overlay and hides it.
  // Hiding saves the overlay's position, and that save is what meets the edit on disk.
  auto edit_then_move_overlay = [&](const Json& edit, double x) {
    auto edited = file_settings(host);
    // Lays the edit over the current file, so the fields it does not name keep their values.
    for (auto& [key, value] : edit.items()) edited[key] = value;
    ASSERT_TRUE(common::files::write_atomically(host.settings_file(), common::json::dump_pretty(edited)));
    // Window calls are run on the shell's main thread.
    platform::shell::call(*host.shell, [&] { (void)host.shell->set_window_position("overlay", {x, 40}); });
    hotkey::hide_overlay(dictation);
  };
  // Locked, because the app applies the edit in its own time and may be writing the value while
  // the test polls it.
  auto registered = [&] {
    std::lock_guard lock(host.mutex_);
    return host.registered_shortcut;
  };
  const Json overlay_at{{"x", 100.0}, {"y", 40.0}};

  // All three fields need carrying out: a shortcut to register, a theme to set and a subtitle
  // event to send.
  edit_then_move_overlay({{"hotkey", "alt+j"}, {"theme", "dark"}, {"subtitleFontSize", 30}}, 100);
  // hide_overlay returns before the edit has been applied, so the results are polled for instead
  // of checked at once.
  ASSERT_TRUE(CommandHost::wait_until([&] { return registered() == "alt+j"; })) << registered().value_or("none");
  ASSERT_TRUE(CommandHost::wait_until([&] { return host.shell->events_named("live-subtitle-config").size() == 1; }));
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::Dark);
  auto now = host.value_of("get_settings");
  EXPECT_EQ(now["hotkey"], "alt+j");
  EXPECT_EQ(now["overlayPosition"], overlay_at);
  EXPECT_EQ(file_settings(host), now);

  // Started only now, so the log holds nothing from the first edit.
  test_support::LogCapture logs;
  // Mixes a refused shortcut with a theme that could be applied alone and a microphone that needs
  // no action, to show what is taken back and what is kept.
  edit_then_move_overlay({{"hotkey", "ctrl+shift+k"}, {"theme", "light"}, {"micDevice", "USB Mic"}}, 200);
  const std::string why =
      "the settings file's changes could not be applied: failed to register shortcut: ctrl+shift+k is taken; the "
      "settings in force stay";
  auto said = [&] {
    for (auto& line : lines_of(logs, "tallowmere_lib")) {
      if (line.level == common::log::Level::Warn && line.message == why) return true;
    }
    return false;
  };
  // Waits for both the warning and the restored file, so the test does not depend on which comes
  // first.
  ASSERT_TRUE(CommandHost::wait_until([&] { return said() && file_settings(host)["hotkey"] == "alt+j"; }));
  now = host.value_of("get_settings");
  EXPECT_EQ(now["hotkey"], "alt+j");
  // The theme goes back along with the shortcut, although nothing refused it: the changes that
  // need carrying out stand or fall together.
  EXPECT_EQ(now["theme"], "dark");
  EXPECT_EQ(now["micDevice"], "USB Mic") << "what needs no carrying out stays";
  // The save that brought the bad edit in still counts, so the overlay's new place is not rolled
  // back.
  EXPECT_EQ(now["overlayPosition"], (Json{{"x", 200.0}, {"y", 40.0}}));
  EXPECT_EQ(file_settings(host), now);
  EXPECT_EQ(registered(), "alt+j");
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::Dark);
}

TEST(UpdateSettings, ShortcutThemeEngineAndSubtitleChangesTakeEffect) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  host.shell->clear_events();
  test_support::LogCapture logs;
  auto settings = host.value_of("get_settings");
  settings["hotkey"] = "ctrl+alt+space";
  settings["theme"] = "dark";
  settings["engine"] = "whisper";
  settings["subtitlePosition"] = "top";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  EXPECT_EQ(host.registered_shortcut, "ctrl+alt+space");
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::Dark);
  ASSERT_EQ(host.shell->events_named("live-subtitle-config").size(), 1u);
  // The event carries the whole settings record, including the fields that have nothing to do with
  // subtitles.
  EXPECT_EQ(host.shell->events_named("live-subtitle-config")[0].payload, settings);
  EXPECT_TRUE(host.subtitle_positions.empty()) << "no subtitle window is open";
  std::vector<std::string> messages;
  for (auto& line : lines_of(logs, "tallowmere_lib")) messages.push_back(line.message);
  // Compares the complete list, so it fixes the order, shortcut before engine, and shows that the
  // theme and the subtitle position write no line under this target.
  EXPECT_EQ(messages, (std::vector<std::string>{"hotkey changed to ctrl+alt+space",
                                                "transcription engine changed to whisper"}));

  // With the subtitle window open, a font-size change places it again.
  platform::shell::call(*host.shell, [&] { (void)host.shell->create_window({.label = "subtitle"}); });
  settings["subtitleFontSize"] = 30;
  settings["theme"] = "Dark";  // not the exact word: follow the system
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  // The position comes from the earlier update. This one changed only the font size and the theme,
  // so the stored "top" has to be used again.
  EXPECT_EQ(host.subtitle_positions, std::vector<std::string>{"top"});
  // Events are not cleared between the updates, so the count is one from each.
  EXPECT_EQ(host.shell->events_named("live-subtitle-config").size(), 2u);
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::System);
}

TEST(UpdateSettings, AFailedSaveRollsMemoryBack) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const auto before = host.value_of("get_settings");
  // A plain file where the product folder should be: nothing can be written there
  // (not even as root), and no unreadable settings file is set aside first.
  const auto folder = host.settings_file().parent_path();
  // The folder is moved aside, not deleted, so that it can be put back with its contents for the
  // second half of the test.
  const auto moved = folder.string() + ".moved";
  std::filesystem::rename(folder, moved);
  std::ofstream(folder) << "not a folder";
  auto settings = before;
  settings["subtitleFontSize"] = 40;
  auto error = host.error_of("update_settings", update_args(settings));
  EXPECT_EQ(error, "failed to create settings dir: Not a directory");
  // Memory must hold the old record again, or pages would show a setting that was never stored.
  EXPECT_EQ(host.value_of("get_settings"), before);
  EXPECT_TRUE(host.shell->events_named("live-subtitle-config").empty());
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  // The same record once more. Had the failed attempt stayed in memory, this would look like no
  // change and send no event.
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  EXPECT_EQ(host.shell->events_named("live-subtitle-config").size(), 1u) << "the change still counts as one";
}

TEST(UpdateSettings, TheSpeechEngineIsCheckedOnlyWhenChosen) {
  SpeechUnavailable unavailable;
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // The stored engine is the speech program's, which cannot run here: other settings still save.
  auto settings = host.value_of("get_settings");
  // The later steps rely on this being the stored engine: the first update then leaves it as it is
  // and must not trigger the check.
  ASSERT_EQ(settings["engine"], "apple_speech");
  // A field that has nothing to do with the engine.
  settings["firstLaunch"] = false;
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  EXPECT_EQ(file_settings(host)["firstLaunch"], false);

  // Moves away first, so that the next update really chooses the speech engine again instead of
  // repeating the stored value.
  settings["engine"] = "whisper";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  settings["engine"] = "apple_speech";
  auto reason = host.error_of("update_settings", update_args(settings));
  EXPECT_FALSE(reason.empty());
  // The refused choice leaves no trace: memory and file both keep the engine from the update
  // before it.
  EXPECT_EQ(host.value_of("get_settings")["engine"], "whisper");
  EXPECT_EQ(file_settings(host)["engine"], "whisper");

  auto engines = host.value_of("get_transcription_engines");
  ASSERT_EQ(engines.size(), 1u);
  // An engine that cannot run is still listed, with a reason that a page can show.
  EXPECT_EQ(engines[0]["id"], "apple_speech");
  EXPECT_EQ(engines[0]["isAvailable"], false);
  EXPECT_TRUE(engines[0]["unavailableReason"].is_string());
}

TEST(UpdateSettings, ConcurrentSavesAlwaysLeaveAFileThatParses) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const auto base = host.value_of("get_settings");
  std::vector<std::thread> threads;
  // Four threads with twenty rounds each, and every round saves twice: once through the command
  // and once directly.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto settings = base;
        // Gives each thread a range of its own, 10 to 29 for the first and 70 to 89 for the last,
        // so no two updates carry the same size.
        settings["subtitleFontSize"] = 10 + t * 20 + i;
        EXPECT_TRUE(host.call("update_settings", update_args(settings)));
        // The overlay remembers its place from its own thread through the same save path.
        auto held = host.app->state().settings.lock();
        held->overlay_position = settings::OverlayPosition{double(t), double(i)};
        // Saved while the settings lock is still held, so no update can come between the change in
        // memory and its write. The lock ends with the loop body, before this thread's next
        // command needs the settings.
        EXPECT_TRUE(settings::save(*held));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Which thread wins is left open; what counts is that the file parses and agrees with memory.
  EXPECT_EQ(file_settings(host), host.value_of("get_settings"));
}

TEST(UpdateSettings, ModelAndLanguageChangesAreAppliedBeforeTheAnswer) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  test_support::LogCapture logs;
  auto settings = host.value_of("get_settings");
  // The engine and the language change in one update, and the model follows in a second, so each
  // has its own answer to be checked after.
  settings["engine"] = "whisper";
  settings["language"] = "de";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  settings["model"] = "enormous";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  // Searches the lines of every target, unlike lines_of.
  auto logged = [&](std::string_view message) {
    for (auto& line : logs.lines()) {
      if (line.message == message) return true;
    }
    return false;
  };
  // No waiting here: the lines must already be in the log when the calls have returned.
  EXPECT_TRUE(logged("language changed to Some(\"de\")"));
  EXPECT_TRUE(logged("model changed to enormous"));
  EXPECT_FALSE(host.app->state().transcriber_loaded.load()) << "no model file is installed";
  // The status names the chosen model even though it could not be loaded.
  EXPECT_EQ(host.value_of("get_app_status"),
            (Json{{"accessibilityGranted", true}, {"modelLoaded", false}, {"modelName", "enormous"}}));
}

// The status asked right after the answer reports the model the update chose, loaded
// or missing, never the one before it.
TEST(UpdateSettings, TheStatusAfterTheAnswerShowsTheNewModel) {
  // Only the tiny model has a file, so the loop can alternate between a model that loads and one
  // that is missing.
  CommandHost host({.before_setup = [] { install_model(WhisperModel::Tiny); }});
  ASSERT_TRUE(host.started) << host.started.error();
  auto settings = host.value_of("get_settings");
  settings["engine"] = "whisper";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  // Repeating the pair covers both directions: from loaded to missing, where the old model must
  // not be reported any longer, and from missing back to loaded.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    settings["model"] = "tiny";
    ASSERT_TRUE(host.call("update_settings", update_args(settings)));
    EXPECT_EQ(host.value_of("get_app_status"),
              (Json{{"accessibilityGranted", true}, {"modelLoaded", true}, {"modelName", "tiny"}}));
    settings["model"] = "small";  // not installed
    ASSERT_TRUE(host.call("update_settings", update_args(settings)));
    EXPECT_EQ(host.value_of("get_app_status"),
              (Json{{"accessibilityGranted", true}, {"modelLoaded", false}, {"modelName", "small"}}));
  }
}

// Eight calls sent back to back, each with the whole record: they apply in the order
// sent, so the last one stays in memory, in the file and in the last event.
TEST(UpdateSettings, OverlappingUpdatesApplyInTheOrderTheyWereSent) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const auto base = host.value_of("get_settings");
  // The sizes sent below start at 21, so with a base of 20 the first of them is already a change
  // and has to send an event.
  ASSERT_EQ(base["subtitleFontSize"], 20);
  // Calls that overtake each other may do so only now and then, so the sequence is tried twenty
  // times.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    // Goes back to size 20 for the new run. The event this may send is cleared by the next line
    // and does not count.
    ASSERT_TRUE(host.call("update_settings", update_args(base)));
    host.shell->clear_events();
    std::vector<std::future<platform::shell::InvokeResult>> answers;
    for (int size = 21; size <= 28; ++size) {
      auto settings = base;
      settings["subtitleFontSize"] = size;
      // Sent without waiting for an answer, so the calls can overlap inside the app.
      answers.push_back(host.send("update_settings", update_args(settings)));
    }
    // Waits for every answer, so none of the eight updates is still under way when the results are
    // read.
    for (auto& answer : answers) ASSERT_TRUE(CommandHost::answer_of(std::move(answer)));
    EXPECT_EQ(host.value_of("get_settings")["subtitleFontSize"], 28);
    EXPECT_EQ(file_settings(host)["subtitleFontSize"], 28);
    std::vector<int> sent;
    for (auto& event : host.shell->events_named("live-subtitle-config")) {
      sent.push_back(event.payload["subtitleFontSize"].get<int>());
    }
    // All eight sizes have to appear, in order: an update may not be skipped because a newer one
    // is already waiting.
    EXPECT_EQ(sent, (std::vector<int>{21, 22, 23, 24, 25, 26, 27, 28}));
  }
}

// A hand edit made while the program runs (written in place, or replaced by a rename
// as editors save) survives a page's change, which is laid over it.
TEST(UpdateSettings, AHandEditOfTheFileSurvivesAPageChange) {
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced by a rename");
    CommandHost host;
    ASSERT_TRUE(host.started) << host.started.error();
    // This copy is taken before the hand edit and is not refreshed until the end, like a page that
    // was left open.
    auto page = host.value_of("get_settings");
    page["theme"] = "dark";
    ASSERT_TRUE(host.call("update_settings", update_args(page)));

    auto edited = file_settings(host);
    edited["vocabulary"] = Json::array({Json{{"from", "tallow mere"}, {"to", "Tallowmere"}}});
    edited["micDevice"] = "USB Mic";
    const auto text = common::json::dump_pretty(edited);
    if (in_place) {
      // The stream is a temporary, so the text is completely on disk before the next call.
      std::ofstream(host.settings_file(), std::ios::trunc) << text;
    } else {
      ASSERT_TRUE(common::files::write_atomically(host.settings_file(), text));
    }

    test_support::LogCapture logs;
    host.shell->clear_events();
    page["subtitlePosition"] = "top";  // the page's copy knows nothing of the edit
    ASSERT_TRUE(host.call("update_settings", update_args(page)));
    // The page's record still carries the old microphone and vocabulary, but it did not change
    // them, so the edit's values stay. Only the subtitle position, which the page did change, is
    // added.
    auto expected = edited;
    expected["subtitlePosition"] = "top";
    EXPECT_EQ(file_settings(host), expected);
    EXPECT_EQ(host.value_of("get_settings"), expected);
    auto events = host.shell->events_named("live-subtitle-config");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, expected);
    // Exactly one line, at info level: taking over an edit is reported once and is not treated as
    // a problem.
    auto said = lines_of(logs, "tallowmere_lib::settings");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, common::log::Level::Info);
    EXPECT_NE(said[0].message.find("changed on disk"), std::string::npos) << said[0].message;

    // A later change finds nothing new on disk and says nothing.
    page = host.value_of("get_settings");
    page["theme"] = "light";
    ASSERT_TRUE(host.call("update_settings", update_args(page)));
    // The capture has run since before the first page change, so a count that is still one means
    // that the program's own save was not mistaken for a hand edit.
    EXPECT_EQ(lines_of(logs, "tallowmere_lib::settings").size(), 1u);
    EXPECT_EQ(file_settings(host)["vocabulary"], expected["vocabulary"]);
  }
}

// settings.json as a link into a dotfiles folder: read through the link, and saved
// into the file it leads to, atomically in that file's folder; the link stays.
TEST(UpdateSettings, ALinkedSettingsFileStaysALinkAndItsTargetGetsTheChange) {
  namespace fs = std::filesystem;
  // How the link is made: with an absolute or a relative text, straight to the file or by way of a
  // second link.
  struct Case {
    const char* name;
    bool relative;
    bool through_second_link;
  } cases[] = {{"absolute link", false, false}, {"relative link", true, false}, {"link to a link", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dotfiles = test_support::test_root() / fmt::format("dotfiles-{}", n++);
    const fs::path target = dotfiles / "tallowmere" / "settings.json";
    // Filled in by the hook while the host is being constructed, and compared afterwards with what
    // the link then says.
    fs::path link_text;
    CommandHost host({.before_setup = [&] {
      fs::create_directories(target.parent_path());
      auto stored = settings::AppSettings::defaults();
      stored.theme = "dark";
      stored.first_launch = false;
      // Differs from the defaults, so the theme checked after start-up can only have come from the
      // file behind the link.
      std::ofstream(target) << common::json::dump_pretty(Json(stored));
      // Asked for inside the hook, because only then does the path lead into this host's own
      // folder.
      const fs::path link = settings::settings_path();
      fs::create_directories(link.parent_path());
      fs::path leads_to = target;
      if (c.through_second_link) {
        leads_to = dotfiles / "current.json";
        fs::create_symlink(target, leads_to);
      }
      // A relative link is resolved from the folder it lies in, so the text is worked out from
      // there: ../../dotfiles-1/tallowmere/settings.json in the second case.
      link_text = c.relative ? fs::relative(leads_to, link.parent_path()) : leads_to;
      fs::create_symlink(link_text, link);
    }});
    ASSERT_TRUE(host.started) << host.started.error();
    EXPECT_EQ(host.shell->theme(), platform::shell::Theme::Dark) << "read through the link";

    auto settings = host.value_of("get_settings");
    settings["subtitleFontSize"] = 26;
    ASSERT_TRUE(host.call("update_settings", update_args(settings)));
    ASSERT_TRUE(fs::is_symlink(host.settings_file()));
    // An unchanged text shows that the link was neither replaced by a file nor made anew with a
    // resolved path.
    EXPECT_EQ(fs::read_symlink(host.settings_file()), link_text);
    auto text = common::files::read_all(target);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*common::json::parse(*text), settings);
    // Looks in the link's folder, the target's folder and the one that holds the second link,
    // since a leftover could lie in any of them.
    for (const auto& folder : {host.settings_file().parent_path(), target.parent_path(), dotfiles}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        EXPECT_EQ(entry.path().string().find("unreadable"), std::string::npos) << entry.path();
      }
    }
  }
}

// A long recording to import: half an hour of a tone, made once per build.
std::filesystem::path long_recording() {
  auto path = test_support::fixture_dir() / "settings-long-tone.ogg";
  if (std::filesystem::exists(path)) return path;
  // Carries the process id and is renamed when complete, so a test process running at the same
  // time never imports a partial recording.
  auto part = test_support::fixture_dir() / fmt::format("{}-settings-long-tone.ogg", ::getpid());
  auto run = common::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                   "-i", "sine=frequency=440:duration=1800:sample_rate=16000", "-ac", "1", "-c:a",
                                   "libvorbis", "-q:a", "0", part.string()});
  EXPECT_TRUE(run && run->status.success());
  std::filesystem::rename(part, path);
  return path;
}

// While a Whisper job holds the transcriber, settings calls answer without waiting for
// it: a language change, a theme change and a model change (which waits only for its
// load). The model in use stays until the job lets go; then the new one, with the new
// language, is swapped in.
TEST(UpdateSettings, CallsDuringAWhisperJobAnswerAtOnceAndTheModelSwapsAfterIt) {
  CommandHost host({.before_setup = [] {
    install_model(WhisperModel::Base);
    install_model(WhisperModel::Tiny);
  }});
  ASSERT_TRUE(host.started) << host.started.error();
  auto& state = host.app->state();
  auto settings = host.value_of("get_settings");
  settings["engine"] = "whisper";
  // Switched off so that the language chosen further down is the one the model is set to.
  settings["autoLanguageDetection"] = false;
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));

  // The answer comes while the job is still to run, and the half hour of sound is there to keep
  // Whisper busy during the calls below.
  auto job = host.value_of("import_media_file_path", common::json::dump_compact(Json{{"path", long_recording()}}));
  ASSERT_TRUE(job.is_string()) << job;
  // A try_lock that succeeds is released at the end of the expression, so asking does not itself
  // keep the job from getting the transcriber.
  auto job_holds_transcriber = [&] { return !state.transcriber.try_lock().has_value(); };
  ASSERT_TRUE(CommandHost::wait_until(job_holds_transcriber, std::chrono::seconds(120))) << "the job never ran Whisper";

  using Clock = std::chrono::steady_clock;
  auto timed_update = [&](const Json& record) {
    const auto start = Clock::now();
    auto answer = host.call("update_settings", update_args(record));
    EXPECT_TRUE(answer) << answer.error();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  settings["language"] = "de";
  const double language_ms = timed_update(settings);
  settings["theme"] = "dark";
  const double theme_ms = timed_update(settings);
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::Dark);
  // Both models are installed, so this one can be loaded beside the model in use while the job
  // goes on.
  settings["model"] = "tiny";
  const double model_ms = timed_update(settings);
  const auto status_during = host.value_of("get_app_status");
  // Without this the test would prove nothing: had the job ended early, the calls would have had
  // nothing to wait for.
  EXPECT_TRUE(job_holds_transcriber()) << "the job ended before the calls were answered";
  // The status describes the model in use, which is still the base model, while the settings
  // checked next already hold the new choice.
  EXPECT_EQ(status_during, (Json{{"accessibilityGranted", true}, {"modelLoaded", true}, {"modelName", "base"}}));
  EXPECT_EQ(host.value_of("get_settings"), settings);
  // The times are printed and not asserted, since they depend on the machine.
  std::printf("answered during a Whisper job: language %.1f ms, theme %.1f ms, model (with its load) %.1f ms\n",
              language_ms, theme_ms, model_ms);

  ASSERT_EQ(host.value_of("cancel_transcription_job"), true);
  // The swap needs the transcriber, so the test first waits for the job to let go and then polls
  // the status until the new model shows.
  ASSERT_TRUE(CommandHost::wait_until([&] { return !job_holds_transcriber(); }, std::chrono::seconds(120)));
  ASSERT_TRUE(CommandHost::wait_until([&] { return host.value_of("get_app_status")["modelName"] == "tiny"; }));
  EXPECT_EQ(host.value_of("get_app_status"),
            (Json{{"accessibilityGranted", true}, {"modelLoaded", true}, {"modelName", "tiny"}}));
  auto transcriber = state.transcriber.lock();
  ASSERT_TRUE(transcriber->has_value());
  // The language was changed while the old model was busy, so finding it here shows that it
  // reached the model that was swapped in.
  EXPECT_EQ((*transcriber)->configured_language(), std::optional<std::string>("de"));
}

TEST(AppStatus, AnswersWhileATranscriptionHoldsTheTranscriber) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  auto settings = host.value_of("get_settings");
  // The status below is then about a Whisper model, and none is installed for this host.
  settings["engine"] = "whisper";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));

  // The first tells the test that the lock is taken, the second tells the thread to give it up, so
  // no sleeps are needed to get the order right.
  std::promise<void> held, release;
  std::thread job([&] {
    auto transcriber = host.app->state().transcriber.lock();  // as a Whisper run holds it
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the status could be asked before the thread has the lock, and the test would
  // show nothing.
  held.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  // If the command waited for the transcriber, this would run into the time limit of answer_of and
  // be recorded as a failure instead of hanging for good.
  auto status = host.value_of("get_app_status");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // Has to come before the join: the thread keeps the lock until it is released here.
  release.set_value();
  job.join();
  EXPECT_EQ(status, (Json{{"accessibilityGranted", true}, {"modelLoaded", false}, {"modelName", "base"}}));
  // The time is only reported. The proof is that an answer came while the lock was held.
  std::printf("get_app_status while the transcriber is held: %lld us\n", static_cast<long long>(took.count()));
}

}  // namespace
