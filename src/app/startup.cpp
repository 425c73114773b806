// The start-up routine.
#include "app/startup.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/settings_commands.hpp"
#include "app/windows.hpp"
#include "audio/system.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "recovery/recovery_store.hpp"
#include "settings/settings.hpp"
#include "transcribe/download.hpp"

namespace app::startup {
namespace {

constexpr std::string_view kLogTarget = "tallowmere";

void register_shortcut(App& app, const settings::AppSettings& loaded) {
  // What is in force from here on: the loaded record with the shortcut that holds.
  auto in_force = [&](const std::string& hotkey) {
    auto record = loaded;
    record.hotkey = hotkey;
    std::lock_guard lock(app.settings_in_force->mutex);
    app.settings_in_force->record = std::move(record);
  };
  auto try_register = [&](std::string_view shortcut) -> std::expected<void, std::string> {
    if (!app.services.register_shortcut) return std::unexpected(std::string("global shortcuts are not available"));
    return app.services.register_shortcut(shortcut);
  };
  auto registered = try_register(loaded.hotkey);
  if (registered) return in_force(loaded.hotkey);
  common::log::error(kLogTarget, "failed to register hotkey {}: {}", loaded.hotkey, registered.error());
  const std::string fallback = settings::AppSettings::defaults().hotkey;
  // Without any shortcut the stored value stays.
  if (loaded.hotkey == fallback || !try_register(fallback)) return in_force(loaded.hotkey);
  common::log::warn(kLogTarget, "fell back to default hotkey {}", fallback);
  in_force(fallback);
  auto held = app.state().settings.lock();
  held->hotkey = fallback;
  (void)state::save_settings(app.state(), held);
}

}  // namespace

std::expected<void, std::string> set_autostart(App& app, bool enabled) {
  const char* frame = enabled ? "failed to enable autostart: {}" : "failed to disable autostart: {}";
  if (!app.services.autostart) return std::unexpected(fmt::format(fmt::runtime(frame), "no login-item service"));
  auto done = enabled ? app.services.autostart->enable() : app.services.autostart->disable();
  if (!done) return std::unexpected(fmt::format(fmt::runtime(frame), done.error()));
  return {};
}

void sync_autostart_registration(App& app, bool enabled) {
  if (!app.services.autostart) return;
  auto done = set_autostart(app, enabled);
  if (!done) common::log::warn(kLogTarget, "could not sync autostart registration: {}", done.error());
}

std::expected<std::optional<common::FileLock>, std::string> lock_product_folder() {
  const auto folder = common::paths::product_dir();
  auto refuse = [&](const std::string& why) {
    return std::unexpected(fmt::format("error while running Tallowmere: {}", why));
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return refuse(fmt::format("could not create {}: {}", folder.string(), ec.message()));
  const auto path = folder / "instance.lock";
  auto lock = common::FileLock::try_lock(path, common::FileLock::Open::CreateIfMissing);
  if (lock) {
    lock->write_note(std::to_string(::getpid()) + "\n");
    return std::optional<common::FileLock>(std::move(*lock));
  }
  if (lock.error().kind != common::LockFailure::Kind::Busy) {
    // The lock file can be neither made nor opened for writing there, and no instance can
    // change anything in the folder: it is used read-only, as after a crash remounted the
    // disk read-only, so that its library can still be read.
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0) {
      common::log::warn(kLogTarget, "{} is on a read-only file system: used read-only, without its lock",
                        folder.string());
      return std::optional<common::FileLock>{};
    }
    return refuse(fmt::format("could not lock {}: {}", path.string(), lock.error().text));
  }
  std::string holder = common::files::read_all(path).value_or("");
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  const bool known = !holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos;
  return refuse(fmt::format("{} is in use by another instance of Tallowmere{}; quit that one first", folder.string(),
                            known ? fmt::format(" (pid {})", holder) : std::string()));
}

void on_second_instance(App& app) {
  app.shell->post([shell = app.shell] { windows::show_popover(*shell); });
}

std::expected<void, std::string> setup(App& app) {
  auto& shell = *app.shell;

  // 1. No Dock icon or menu of our own: on Linux the shell's windows already skip
  //    the task bar, so there is nothing to switch.
  // Every child the program starts ends with it (quit, tray quit, a failed start).
  common::process::set_children_die_with_parent(true);
  static const bool registered_exit_hook = [] { return std::atexit(common::process::terminate_tracked_children) == 0; }();
  (void)registered_exit_hook;

  // 2. Tray.
  if (auto tray = windows::build_tray(shell, app.services.tray_icon_png); !tray) return std::unexpected(tray.error());

  // 3. Stale temporary files of the system-audio program and of live subtitles, and
  //    whatever an earlier run of ours that was killed left (a partial video beside its
  //    target among them); this run's own are recorded from here on.
  audio::system::cleanup_stale_temp_files();
  if (const auto removed = common::files::remove_temp_files_of_ended_runs(common::paths::temp_record_dir())) {
    common::log::info(kLogTarget, "removed {} temporary files left by an earlier run", removed);
  }
  common::files::keep_record_of_temp_files(common::paths::temp_record_dir());

  // 4. The voice-activity model, in the background; nobody waits for it.
  if (app.services.fetch_vad_model) {
    app.pool->post([fetch = app.services.fetch_vad_model] {
      if (auto error = fetch()) common::log::warn(kLogTarget, "VAD model unavailable: {}", *error);
    });
  }

  // 5 to 7. Settings, theme, login item.
  settings::AppSettings loaded = settings::load();
  settings_commands::apply_theme(shell, loaded.theme);
  sync_autostart_registration(app, loaded.launch_at_login);

  // 8. Whisper model; without one the start goes on.
  std::optional<transcribe::engine::Transcriber> transcriber;
  if (app.services.load_transcriber) transcriber = app.services.load_transcriber(transcribe::download::parse_model(loaded.model), loaded.language);

  // 9. Session database (fatal), then the summaries a crash left "running".
  if (!app.services.open_history) return std::unexpected(std::string("no session database"));
  auto store = app.services.open_history();
  if (!store) return std::unexpected(store.error());
  if (auto failed = store->fail_unfinished_summaries(); !failed) {
    common::log::warn(kLogTarget, "could not reset unfinished summaries: {}", failed.error());
  }

  // 10. Retention.
  if (auto cleaned = store->cleanup_sessions(loaded.history_retention_days); !cleaned) {
    common::log::warn(kLogTarget, "session retention cleanup failed: {}", cleaned.error());
  }

  // 11. The shared state; from here on every command can reach it.
  app.handle.state = std::make_shared<state::AppState>(std::move(transcriber), std::move(*store), loaded);
  // A hand edit that a save takes into memory is brought into force like a page's change.
  settings_commands::watch_hand_edits(app);

  // 12. Dictation shortcut, with the fallback to the default.
  register_shortcut(app, loaded);

  // 13. Interrupted captures: the capture window shows them a little later.
  if (!recovery::list_recoverable().empty() && app.services.run_after) {
    app.services.run_after(kRecoveryWindowDelay, [shell = app.shell] {
      shell->post([shell] {
        if (auto shown = windows::show_capture_window(*shell, "capture"); !shown) {
          common::log::warn(kLogTarget, "could not open capture window for recovery: {}", shown.error());
        }
      });
    });
  }

  // 14. First launch: the popover with its first-launch flow.
  if (loaded.first_launch && app.services.run_after) {
    app.services.run_after(kFirstLaunchPopoverDelay, [shell = app.shell] {
      shell->post([shell] { windows::show_popover(*shell); });
    });
  }

  // 15. Nothing of set-up stays behind but the state.
  return {};
}

namespace {
std::atomic<bool> g_ended_by_signal{false};
}  // namespace

void end_on_signal(App& app, int signal_number) {
  g_ended_by_signal.store(true);
  common::log::info(kLogTarget, "ending on signal {}", signal_number);
  // The children first, so none writes into a file once it is removed.
  common::process::terminate_tracked_children();
  common::files::remove_held_temp_files();
  app.shell->exit(128 + signal_number);
}

bool ended_by_signal() { return g_ended_by_signal.load(); }

void finish_after_signal(int status) {
  common::process::terminate_tracked_children();
  common::files::remove_held_temp_files();
  common::files::close_temp_file_record();
  std::_Exit(status);
}

bool setup_or_exit(App& app) {
  auto started = setup(app);
  if (started) return true;
  std::fprintf(stderr, "error while running Tallowmere: %s\n", started.error().c_str());
  std::fflush(stderr);
  common::process::terminate_tracked_children();
  app.shell->exit(kStartFailureStatus);
  return false;
}

}  // namespace app::startup
