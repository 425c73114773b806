// The application context every command, handler and start-up step works with: the
// shell, the platform services (real ones in the program, fakes in tests), the worker
// pool and, once start-up has registered it, the shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture_context.hpp"
#include "app/worker_pool.hpp"
#include "platform/autostart.hpp"
#include "platform/settings_panes.hpp"
#include "platform/shell.hpp"
#include "state/app_state.hpp"
#include "transcribe/download.hpp"
#include "transcribe/engine.hpp"

namespace app {

using VoidResult = std::expected<void, std::string>;

// What the program plugs in. Every hook has a working default (make_default_services)
// except those the dictation and desktop code provide; a hook left empty means the
// feature is missing (no shortcut, never trusted, no settings pane).
struct Services {
  // --- Dictation (main thread) -----------------------------------------------------
  // Registers the dictation shortcut; the error is the shortcut layer's text.
  std::function<VoidResult(std::string_view shortcut)> register_shortcut;
  // Registers `new_shortcut`, then releases `old_shortcut`; on failure the old one stays.
  std::function<VoidResult(std::string_view old_shortcut, std::string_view new_shortcut)> change_shortcut;
  // Accessibility trust, without and with the prompt.
  std::function<bool()> is_accessibility_trusted;
  std::function<bool()> request_accessibility_trust;

  // --- Live subtitles (main thread) --------------------------------------------------
  // Places the subtitle window for a `subtitlePosition` value; only called while the
  // window "subtitle" exists.
  std::function<void(platform::shell::Shell&, std::string_view position)> position_subtitle_window;

  // --- Capture recording and live subtitles ------------------------------------------
  CaptureServices capture;

  // --- Platform --------------------------------------------------------------------
  std::shared_ptr<platform::autostart::Autostart> autostart;
  std::vector<std::uint8_t> tray_icon_png;
  // Opens a pane of the desktop's settings program; never waits, never fails (main thread).
  std::function<void(platform::settings_panes::Pane)> open_settings_pane;
  // Opens the distribution's software centre searching for a package; what went
  // wrong when there is none or it could not start. Waits for its start alone.
  std::function<std::expected<void, std::string>(std::string_view package)> search_software_centre;
  // Names of the sound server's input devices, in its order; empty when it does not answer.
  std::function<std::vector<std::string>()> input_devices;
  // The operating-system text of the diagnostics ("Debian GNU/Linux 12 (bookworm) (x86_64)").
  std::function<std::string()> os_description;
  // Runs `task` once after `delay` on a thread of its own (start-up's delayed windows).
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> run_after;

  // --- Core --------------------------------------------------------------------------
  std::function<std::optional<transcribe::engine::Transcriber>(transcribe::download::WhisperModel, std::optional<std::string>)>
      load_transcriber;
  std::function<std::optional<std::string>()> fetch_vad_model;  // the error text, or nothing on success
  transcribe::download::ModelSource model_source;
  std::function<std::expected<history::HistoryStore, std::string>()> open_history;
  std::filesystem::path log_file;
  std::string version;
};

// The defaults: XDG autostart, GNOME Software or Discover, PulseAudio devices,
// /etc/os-release, detached timer threads, the core's loaders and the log file in the
// log folder. The dictation, subtitle and settings-pane hooks stay empty.
Services make_default_services();

// The settings the running program has brought into force (the registered shortcut,
// the theme, the loaded model...). Its lock is held by one change at a time, from the
// comparison to the last effect, and is taken before the settings lock.
struct SettingsInForce {
  std::mutex mutex;
  // Absent until start-up has brought the loaded record into force.
  std::optional<settings::AppSettings> record;
};

struct App {
  std::shared_ptr<platform::shell::Shell> shell;
  Services services;
  // `state` is null until start-up has registered it.
  state::AppHandle handle;
  std::shared_ptr<SettingsInForce> settings_in_force = std::make_shared<SettingsInForce>();
  // The pool comes last so it is joined first: its tasks use everything above.
  // Commands that wait; grows while all of its threads are busy.
  std::shared_ptr<WorkerPool> pool;

  static std::shared_ptr<App> create(std::shared_ptr<platform::shell::Shell> shell, Services services);

  state::AppState& state() const { return *handle.state; }
  // What the capture and live-subtitle commands work with.
  CaptureContext capture_context() const { return CaptureContext{handle, *shell, services.capture}; }
};

}  // namespace app
