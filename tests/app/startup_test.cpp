// Start-up on the display-less shell with a controllable timer: the order of its
// effects, the shortcut fallback, the windows that open later, a database that cannot
// be opened, a second launch, and the children that end with the program.
#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include "command_host.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "app/startup.hpp"
#include "recovery/recovery_store.hpp"
#include "support/crashed_library.hpp"
#include "support/log_capture.hpp"
#include "support/unwritable.hpp"

namespace {

using app_test::CommandHost;
using app_test::HostOptions;
using common::log::Level;

std::filesystem::path product_dir() { return common::paths::product_dir(); }

// Starts from the defaults, so a test names just the fields it cares about and the rest,
// first_launch among them, keep their default. A failed ASSERT_TRUE returns from this helper
// alone, not from the test that called it.
void store_settings(const std::function<void(settings::AppSettings&)>& change) {
  auto settings = settings::AppSettings::defaults();
  change(settings);
  ASSERT_TRUE(settings::save(settings));
}

// The unnamed stream is flushed and closed at the end of its statement, so the 128000 zero bytes
// are in the file before dir goes out of scope.
void make_recovery_capture() {
  auto dir = recovery::create_session(common::time::now());
  ASSERT_TRUE(dir) << dir.error();
  std::ofstream(dir->path() / recovery::kMicFile, std::ios::binary) << std::string(16000 * 4 * 2, '\0');
}  // let go, as by a recorder that died

// A window that was never created counts as not visible, so a false answer does not tell a missing
// window from a hidden one.
bool visible(CommandHost& host, std::string_view label) {
  auto window = host.shell->window(label);
  return window && window->visible;
}

// Runs the timer's task by hand, so no test waits out the real delay, then drains the shell so
// that work the task posted to it is finished before the caller checks the windows.
void fire(CommandHost& host, const app_test::Timer& timer) {
  timer.task();
  host.shell->drain();
}

TEST(Startup, FirstStartOnACleanMachine) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  ASSERT_TRUE(host.shell->tray());
  EXPECT_EQ(host.shell->tray()->id, "main-tray");
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::System);
  EXPECT_TRUE(std::filesystem::exists(product_dir() / "history.db"));
  EXPECT_FALSE(host.app->state().transcriber_loaded.load());
  EXPECT_EQ(host.registered_shortcut, "alt+d");
  EXPECT_FALSE(host.autostart->enabled());

  // The default settings mark a first launch, which is what asks for this one timer. The popover
  // is checked as hidden before the task runs and visible after it, so it is the timer that opens
  // it and not the start itself.
  auto timers = host.take_timers();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].delay, std::chrono::milliseconds(500));
  EXPECT_FALSE(visible(host, "main"));
  fire(host, timers[0]);
  EXPECT_TRUE(visible(host, "main"));
  EXPECT_TRUE(host.shell->window("main")->focused);
}

// One holder of the product folder at a time (the desktop test shows it across two
// programs on two session buses); the refusal names the folder and the holder.
TEST(Startup, TheProductFolderHasOneHolder) {
  auto first = app::startup::lock_product_folder();
  ASSERT_TRUE(first) << first.error();
  // Two layers of result: the outer one says whether the folder was refused, the inner one whether
  // a lock is really held. A folder that cannot be written gives success with an empty inner
  // value, as the read-only library test below relies on.
  ASSERT_TRUE(*first);
  // The second attempt comes from the same process and is still refused, so the pid in the message
  // is the test's own.
  auto second = app::startup::lock_product_folder();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "error while running Tallowmere: " + product_dir().string() +
                                " is in use by another instance of Tallowmere (pid " + std::to_string(::getpid()) +
                                "); quit that one first");
  (*first)->release();
  // Once released, the folder can be taken again at once, within the same process.
  EXPECT_TRUE(app::startup::lock_product_folder());
}

TEST(Startup, InterruptedCapturesOpenTheCaptureWindowAfterThePopover) {
  // The hook runs before the application is set up, so the start finds the saved theme and the
  // abandoned capture already on disk. first_launch keeps its default here, hence a popover timer
  // at 500 ms besides the capture window's at 800 ms.
  CommandHost host({.before_setup = [] {
    store_settings([](auto& s) { s.theme = "dark"; });
    make_recovery_capture();
  }});
  ASSERT_TRUE(host.started) << host.started.error();
  EXPECT_EQ(host.shell->theme(), platform::shell::Theme::Dark);
  auto timers = host.take_timers();
  ASSERT_EQ(timers.size(), 2u);
  // Sorted by delay so that the indexes below do not depend on the order in which the start asked
  // for the timers.
  std::ranges::sort(timers, {}, &app_test::Timer::delay);
  EXPECT_EQ(timers[0].delay, std::chrono::milliseconds(500));
  EXPECT_EQ(timers[1].delay, std::chrono::milliseconds(800));
  // Just the later timer is fired. The capture window opens while the popover stays hidden, so
  // neither task depends on the other having run.
  fire(host, timers[1]);
  ASSERT_TRUE(host.shell->window("capture"));
  EXPECT_EQ(host.shell->window("capture")->options.url, "capture.html?view=capture");
  EXPECT_FALSE(visible(host, "main"));
}

TEST(Startup, ARefusedShortcutFallsBackToTheDefaultAndSavesIt) {
  // The capture has to exist before the host, because the lines it checks are logged while the
  // host's constructor starts the application.
  test_support::LogCapture logs;
  CommandHost host({.refused_shortcuts = {"ctrl+k"}, .before_setup = [] {
                      store_settings([](auto& s) {
                        s.hotkey = "ctrl+k";
                        s.first_launch = false;
                      });
                    }});
  ASSERT_TRUE(host.started) << host.started.error();
  // The saved shortcut is tried first and the default second. The fallback then has to show in
  // three places: the registration, the settings file, and the running state that get_settings
  // answers from.
  EXPECT_EQ(host.attempted_shortcuts, (std::vector<std::string>{"ctrl+k", "alt+d"}));
  EXPECT_EQ(host.registered_shortcut, "alt+d");
  EXPECT_EQ(settings::load().hotkey, "alt+d");
  EXPECT_EQ(host.value_of("get_settings")["hotkey"], "alt+d");
  std::vector<std::pair<Level, std::string>> lines;
  // Lines from other targets are left out, so the exact comparison below covers the number and
  // order of the program's own messages without failing on unrelated logging.
  for (auto& line : logs.lines()) {
    if (line.target == "tallowmere") lines.emplace_back(line.level, line.message);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{
                       {Level::Error, "failed to register hotkey ctrl+k: failed to register shortcut: ctrl+k is taken"},
                       {Level::Warn, "fell back to default hotkey alt+d"}}));
  EXPECT_TRUE(host.take_timers().empty()) << "not a first launch";
}

TEST(Startup, ARefusedDefaultShortcutLeavesTheProgramWithoutOne) {
  test_support::LogCapture logs;
  CommandHost host({.refused_shortcuts = {"alt+d"}});
  ASSERT_TRUE(host.started) << host.started.error();
  // The refused shortcut is already the default, so there is nothing to fall back to: one attempt,
  // no second try with the same keys, and no settings file written.
  EXPECT_EQ(host.attempted_shortcuts, std::vector<std::string>{"alt+d"});
  EXPECT_FALSE(host.registered_shortcut);
  EXPECT_FALSE(std::filesystem::exists(host.settings_file()));
  int errors = 0;
  // Each comparison adds 0 or 1, and lines of any target count, so a second error from anywhere in
  // the start would fail the test.
  for (auto& line : logs.lines()) errors += line.level == Level::Error;
  EXPECT_EQ(errors, 1);
}

TEST(Startup, ADatabaseThatCannotBeOpenedStopsTheStartWithStatus101) {
  // A directory in the place of the database file makes opening fail whatever rights the test runs
  // with, which removing permissions would not do for root.
  CommandHost host({.before_setup = [] { std::filesystem::create_directories(product_dir() / "history.db"); }});
  ASSERT_FALSE(host.started);
  EXPECT_FALSE(host.started.error().empty());
  EXPECT_FALSE(host.app->handle.state);
  // A command that arrives while there is no state gets an error it can show, rather than reaching
  // for the missing state.
  EXPECT_EQ(host.error_of("get_settings"), "the application is still starting");

  testing::internal::CaptureStderr();
  // Runs the set-up again on the same application, this time through the wrapper that prints the
  // error and ends the shell. The directory still blocks the database, so it fails in the same
  // way.
  const bool went_on = platform::shell::call(*host.shell, [&] { return app::startup::setup_or_exit(*host.app); });
  const auto printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(went_on);
  EXPECT_EQ(host.shell->exit_status(), 101);
  EXPECT_TRUE(printed.starts_with("error while running Tallowmere: ")) << printed;
  EXPECT_EQ(std::ranges::count(printed, '\n'), 1) << printed;
}

// The application started on a library that a killed writer left with sessions in its
// write-ahead log, the product folder then mounted read-only (held by no lock, which
// cannot be made there): the pages list, find and open every committed session (the log read in place, or from a private copy without
// its index file); where no copy can be made the start stops, saying which sessions the
// library would miss.
TEST(Startup, AReadOnlyLibraryAfterACrashShowsEverySession) {
  struct Case {
    std::string name;
    bool log_index_kept;
    bool temp_folder_usable;
  };
  const std::vector<Case> cases{
      {"log index kept", true, true},
      {"no log index", false, true},
      {"no log index, no copy possible", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the host because locals are destroyed in reverse order: the host, with any
    // files it has open on the mounts, goes first and the mounts after it.
    std::optional<test_support::ScratchMount> library;
    std::optional<test_support::ScratchMount> temp;
    std::string skipped;
    std::optional<test_support::CrashedLibrary> crashed;
    const std::string old_temp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    CommandHost host({.before_setup = [&] {
      auto mounted = test_support::ScratchMount::mount(product_dir(), 8 << 20);
      if (!mounted) {
        // A skip or return inside the hook would leave just the lambda, so the reason is kept here
        // and the test body skips once the host is built.
        skipped = mounted.error();
        return;
      }
      library.emplace(std::move(*mounted));
      auto left = test_support::leave_crashed_library(product_dir() / "history.db", {"older words"},
                                                      {"newer words", "newest words"});
      ASSERT_TRUE(left) << left.error();
      crashed = std::move(*left);
      // Both this removal and the writing of the library have to come before the read-only
      // remount, after which nothing in the folder can be changed.
      if (!c.log_index_kept) std::filesystem::remove(product_dir() / "history.db-shm");
      ASSERT_TRUE(library->remount_read_only());
      if (!c.temp_folder_usable) {
        // The temporary folder is made read-only inside the hook, so TMPDIR already points at it
        // when the start looks for a place to copy the log. It is put back right after the host is
        // built.
        auto made = test_support::ScratchMount::mount(test_support::test_root() / "read-only-temp", 1 << 20);
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(made->remount_read_only());
        ::setenv("TMPDIR", made->folder().c_str(), 1);
        temp.emplace(std::move(*made));
      }
    }});
    ::setenv("TMPDIR", old_temp.c_str(), 1);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_TRUE(crashed);
    auto held = app::startup::lock_product_folder();
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(*held);
    if (!c.temp_folder_usable) {
      ASSERT_FALSE(host.started);
      // Checked by its beginning, since the text that follows names the sessions concerned and
      // differs from run to run.
      EXPECT_TRUE(host.started.error().starts_with(
          "failed to open history db: the session database is on a read-only file system and its log " +
          (product_dir() / "history.db-wal").string() + " cannot be read there: the sessions saved between "))
          << host.started.error();
      continue;
    }
    ASSERT_TRUE(host.started) << host.started.error();
    auto sessions = host.value_of("get_sessions");
    std::vector<std::string> ids;
    for (const auto& session : sessions) ids.push_back(session["id"].get<std::string>());
    // Newest first: "newest words", "newer words", then "older words". The first two exist in the
    // log alone, so a start that read just the database file would list one session instead of
    // three.
    EXPECT_EQ(ids, (std::vector<std::string>{crashed->logged[1], crashed->logged[0], crashed->checkpointed[0]}));
    auto found = host.value_of("search_segments", R"({"query":"newest"})");
    ASSERT_EQ(found.size(), 1u) << common::json::dump_compact(found);
    EXPECT_EQ(found[0]["session"]["id"], crashed->logged[1]);
    auto detail = host.value_of("get_session_detail",
                                common::json::dump_compact(common::json::Json{{"id", crashed->logged[0]}}));
    EXPECT_EQ(detail["segments"][0]["text"], "newer words");
  }
}

TEST(Startup, UnfinishedSummariesAreFailedAndTheLoginItemFollowsTheSetting) {
  std::string session_id;
  CommandHost host({.before_setup = [&] {
    store_settings([](auto& s) { s.launch_at_login = true; });
    // The store is local to the hook and closed when it ends, before the application opens the
    // same database. The summary is left as Running, the state a program that stopped halfway
    // would leave behind.
    auto store = history::HistoryStore::open();
    ASSERT_TRUE(store) << store.error();
    records::TranscriptionResult result;
    result.text = "hello there";
    auto saved = store->save_transcription_result(result, records::SessionMode::Dictation, 10, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    session_id = saved->id;
    ASSERT_TRUE(store->update_session_summary(session_id, records::SummaryStatus::Running, std::nullopt,
                                              std::nullopt));
  }});
  ASSERT_TRUE(host.started) << host.started.error();
  EXPECT_TRUE(host.autostart->enabled());
  auto detail = host.value_of("get_session_detail", fmt::format(R"({{"id":"{}"}})", session_id));
  EXPECT_EQ(detail["session"]["summaryStatus"], "failed") << detail;
}

TEST(Startup, ALoginItemFailureIsOnlyLogged) {
  test_support::LogCapture logs;
  CommandHost host;
  // Set after the start, so the start's own sync succeeds and the one failure comes from the call
  // below. Passing false asks for the login item to be disabled, which is why the message speaks
  // of disabling.
  host.autostart->fail_with("no autostart folder");
  app::startup::sync_autostart_registration(*host.app, false);
  bool logged = false;
  for (auto& line : logs.lines()) {
    logged |= line.level == Level::Warn &&
              line.message == "could not sync autostart registration: failed to disable autostart: no autostart folder";
  }
  EXPECT_TRUE(logged);
}

TEST(Startup, ASecondLaunchShowsThePopover) {
  // With first_launch off no timer is waiting to open the popover, so its appearance below can
  // come from the second launch alone.
  CommandHost host({.before_setup = [] { store_settings([](auto& s) { s.first_launch = false; }); }});
  ASSERT_TRUE(host.started) << host.started.error();
  app::startup::on_second_instance(*host.app);
  host.shell->drain();
  EXPECT_TRUE(visible(host, "main"));
  EXPECT_TRUE(host.shell->window("main")->focused);
}

TEST(Startup, QuittingEndsTheChildProgramsWithTheProgram) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // A long-running child, as a capture's system-audio recorder is, and one in a group of its own.
  auto plain = common::process::Child::spawn({"sleep", "600"});
  auto grouped = common::process::Child::spawn({"sleep", "600"}, {.new_process_group = true});
  ASSERT_TRUE(plain && grouped);
  EXPECT_TRUE(host.value_of("quit_app").is_null());
  EXPECT_EQ(host.shell->exit_status(), 0);
  for (auto* child : {&*plain, &*grouped}) {
    // The wait is far shorter than the 600 seconds the children sleep, so a child that has ended
    // by then was ended by the quit. The signal check confirms it was killed and did not exit by
    // itself.
    auto status = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

}  // namespace
