// update_settings and the status commands on the real settings file: what is saved,
// what is applied, what is rolled back, and that nothing waits for a running
// transcription.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "command_host.hpp"
#include "support/log_capture.hpp"

namespace {

using app_test::CommandHost;
using common::json::Json;

std::string update_args(const Json& settings) { return common::json::dump_compact(Json{{"newSettings", settings}}); }

Json file_settings(const CommandHost& host) {
  auto text = common::files::read_all(host.settings_file());
  EXPECT_TRUE(text) << text.error();
  auto parsed = common::json::parse(text ? *text : "");
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Json();
}

std::vector<test_support::LogLine> lines_of(const test_support::LogCapture& logs, std::string_view target) {
  std::vector<test_support::LogLine> out;
  for (auto& line : logs.lines()) {
    if (line.target == target) out.push_back(line);
  }
  return out;
}

// The speech program finds no recogniser models while this lives.
struct SpeechUnavailable {
  SpeechUnavailable() {
    dir = test_support::test_root() / "no-speech-models";
    std::filesystem::create_directories(dir);
    ::setenv("TALLOWMERE_SPEECH_MODEL_DIR", dir.c_str(), 1);
  }
  ~SpeechUnavailable() { ::unsetenv("TALLOWMERE_SPEECH_MODEL_DIR"); }
  std::filesystem::path dir;
};

TEST(UpdateSettings, ANoOpUpdateStillSavesAndDoesNothingElse) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  ASSERT_FALSE(std::filesystem::exists(host.settings_file()));
  host.shell->clear_events();
  test_support::LogCapture logs;
  auto settings = host.value_of("get_settings");
  EXPECT_TRUE(host.value_of("update_settings", update_args(settings)).is_null());
  EXPECT_EQ(file_settings(host), settings);
  EXPECT_TRUE(host.shell->events().empty());
  EXPECT_TRUE(lines_of(logs, "tallowmere_lib").empty());
  EXPECT_EQ(host.registered_shortcut, "alt+d");
}

TEST(UpdateSettings, ARefusedShortcutRestoresTheOldOneAndKeepsTheOtherValues) {
  CommandHost host({.refused_shortcuts = {"ctrl+shift+k"}});
  ASSERT_TRUE(host.started) << host.started.error();
  host.shell->clear_events();
  auto settings = host.value_of("get_settings");
  settings["hotkey"] = "ctrl+shift+k";
  settings["soundEnabled"] = false;
  settings["subtitleFontSize"] = 28;
  EXPECT_EQ(host.error_of("update_settings", update_args(settings)), "failed to register shortcut: ctrl+shift+k is taken");
  auto now = host.value_of("get_settings");
  EXPECT_EQ(now["hotkey"], "alt+d");
  EXPECT_EQ(now["soundEnabled"], false);
  EXPECT_EQ(file_settings(host), now);
  EXPECT_EQ(host.registered_shortcut, "alt+d");
  // The steps after the shortcut still apply what was stored.
  ASSERT_EQ(host.shell->events_named("live-subtitle-config").size(), 1u);
  EXPECT_EQ(host.shell->events_named("live-subtitle-config")[0].payload, now);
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
  EXPECT_EQ(host.shell->events_named("live-subtitle-config")[0].payload, settings);
  EXPECT_TRUE(host.subtitle_positions.empty()) << "no subtitle window is open";
  std::vector<std::string> messages;
  for (auto& line : lines_of(logs, "tallowmere_lib")) messages.push_back(line.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"hotkey changed to ctrl+alt+space",
                                                "transcription engine changed to whisper"}));

  // With the subtitle window open, a font-size change places it again.
  platform::shell::call(*host.shell, [&] { (void)host.shell->create_window({.label = "subtitle"}); });
  settings["subtitleFontSize"] = 30;
  settings["theme"] = "Dark";  // not the exact word: follow the system
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  EXPECT_EQ(host.subtitle_positions, std::vector<std::string>{"top"});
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
  const auto moved = folder.string() + ".moved";
  std::filesystem::rename(folder, moved);
  std::ofstream(folder) << "not a folder";
  auto settings = before;
  settings["subtitleFontSize"] = 40;
  auto error = host.error_of("update_settings", update_args(settings));
  EXPECT_EQ(error, "failed to create settings dir: Not a directory");
  EXPECT_EQ(host.value_of("get_settings"), before);
  EXPECT_TRUE(host.shell->events_named("live-subtitle-config").empty());
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  EXPECT_EQ(host.shell->events_named("live-subtitle-config").size(), 1u) << "the change still counts as one";
}

TEST(UpdateSettings, TheSpeechEngineIsCheckedOnlyWhenChosen) {
  SpeechUnavailable unavailable;
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // The stored engine is the speech program's, which cannot run here: other settings still save.
  auto settings = host.value_of("get_settings");
  ASSERT_EQ(settings["engine"], "apple_speech");
  settings["firstLaunch"] = false;
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  EXPECT_EQ(file_settings(host)["firstLaunch"], false);

  settings["engine"] = "whisper";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  settings["engine"] = "apple_speech";
  auto reason = host.error_of("update_settings", update_args(settings));
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(host.value_of("get_settings")["engine"], "whisper");
  EXPECT_EQ(file_settings(host)["engine"], "whisper");

  auto engines = host.value_of("get_transcription_engines");
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines[0]["id"], "apple_speech");
  EXPECT_EQ(engines[0]["isAvailable"], false);
  EXPECT_TRUE(engines[0]["unavailableReason"].is_string());
}

TEST(UpdateSettings, ConcurrentSavesAlwaysLeaveAFileThatParses) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const auto base = host.value_of("get_settings");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto settings = base;
        settings["subtitleFontSize"] = 10 + t * 20 + i;
        EXPECT_TRUE(host.call("update_settings", update_args(settings)));
        // The overlay remembers its place from its own thread through the same save path.
        auto held = host.app->state().settings.lock();
        held->overlay_position = settings::OverlayPosition{double(t), double(i)};
        EXPECT_TRUE(settings::save(*held));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(file_settings(host), host.value_of("get_settings"));
}

TEST(UpdateSettings, ModelAndLanguageChangesRunOnTheModelWorker) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  test_support::LogCapture logs;
  auto settings = host.value_of("get_settings");
  settings["engine"] = "whisper";
  settings["language"] = "de";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  settings["model"] = "enormous";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));
  auto logged = [&](std::string_view message) {
    for (auto& line : logs.lines()) {
      if (line.message == message) return true;
    }
    return false;
  };
  ASSERT_TRUE(CommandHost::wait_until([&] { return logged("model changed to enormous"); }));
  EXPECT_TRUE(logged("language changed to Some(\"de\")"));
  EXPECT_FALSE(host.app->state().transcriber_loaded.load()) << "no model file is installed";
  EXPECT_EQ(host.value_of("get_app_status"),
            (Json{{"accessibilityGranted", true}, {"modelLoaded", false}, {"modelName", "enormous"}}));
}

TEST(AppStatus, AnswersWhileATranscriptionHoldsTheTranscriber) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  auto settings = host.value_of("get_settings");
  settings["engine"] = "whisper";
  ASSERT_TRUE(host.call("update_settings", update_args(settings)));

  std::promise<void> held, release;
  std::thread job([&] {
    auto transcriber = host.app->state().transcriber.lock();  // as a Whisper run holds it
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  auto status = host.value_of("get_app_status");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  release.set_value();
  job.join();
  EXPECT_EQ(status, (Json{{"accessibilityGranted", true}, {"modelLoaded", false}, {"modelName", "base"}}));
  std::printf("get_app_status while the transcriber is held: %lld us\n", static_cast<long long>(took.count()));
}

}  // namespace
