// Bodies of the permission, system, model and diagnostics commands.
#include "app/system_commands.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/diagnostics.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "app/windows.hpp"
#include "audio/system.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "live_subtitles/live_subtitles.hpp"
#include "transcribe/apple_speech.hpp"
#include "transcribe/download.hpp"

namespace app::system_commands {
namespace {

using common::json::Json;
using commands::Args;
using commands::fail;
using commands::InvokeResult;
using commands::null_result;
using commands::Runs;

// The settings-pane commands and the pane of the desktop's settings each one opens. Translation
// has no pane here: its language pairs are packages (open_translation_install).
constexpr std::array<std::pair<std::string_view, platform::settings_panes::Pane>, 3> kPanes{{
    {"open_microphone_settings", platform::settings_panes::Pane::Microphone},
    {"open_accessibility_settings", platform::settings_panes::Pane::Accessibility},
    {"open_screen_recording_settings", platform::settings_panes::Pane::ScreenRecording},
}};

// Debian's rule for package names: lower-case letters, digits, '+', '-' and '.',
// starting with a letter or digit, at least two long.
bool is_package_name(std::string_view name) {
  // The length test runs first, so an empty name is refused here and the loop below can rely on at
  // least two characters.
  if (name.size() < 2) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Signs are accepted only from the second character on. "g++" passes, because 'g' is a letter
    // and both '+' stand after index 0; "-ab" fails at index 0 and "Gimp" fails on its capital. A
    // name that passes thus cannot begin with '-', which matters where it is handed over as an
    // argument of its own.
    if (!alnum && (i == 0 || (c != '+' && c != '-' && c != '.'))) return false;
  }
  return true;
}

template <class T>
Json list_json(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(Json(item));
  return list;
}

}  // namespace

// The result is an argument list with the program first, not a shell line, so nothing in it needs
// quoting. An empty result covers both a refused name and a machine where `installed` says no to
// both programs.
std::optional<std::vector<std::string>> software_search_command(
    std::string_view package, std::string_view desktop, const std::function<bool(std::string_view program)>& installed) {
  if (!is_package_name(package)) return std::nullopt;
  // The two programs take the search differently: one joined argument for GNOME Software, two
  // separate ones for Discover. The first element of each row must stay the bare program name,
  // since the loop below passes it to `installed`.
  std::vector<std::vector<std::string>> centres{
      {"gnome-software", fmt::format("--search={}", package)},
      {"plasma-discover", "--search", std::string(package)},
  };
  // XDG_CURRENT_DESKTOP is a colon-separated list such as "ubuntu:GNOME" or "KDE".
  if (desktop.find("KDE") != std::string_view::npos) std::swap(centres[0], centres[1]);
  // The order decides only which one is preferred. With "KDE" and only gnome-software installed,
  // plasma-discover is asked about first, refused, and the GNOME row is returned. A desktop that
  // names neither, such as "XFCE", keeps GNOME Software first.
  for (auto& centre : centres) {
    if (installed(centre.front())) return std::move(centre);
  }
  return std::nullopt;
}

// Works through a chain of conditions: a chosen language, an answer from the system-audio program,
// a package in that answer, and a software centre to show it. The first one that does not hold
// ends the call with its own text.
std::expected<void, std::string> open_translation_install(App& app) {
  constexpr std::string_view target = live_subtitles::kLogTarget;
  // The language is copied out and the settings lock is released at the end of this statement, so
  // the question to the system-audio program below does not hold up other users of the settings.
  const auto wanted = app.state().settings.lock()->subtitle_target_language;
  // Logs the reason and returns the same text as the error, so what the page is told can also be
  // found in the log. Callers need not log it again.
  const auto refuse = [target](std::string why) -> std::expected<void, std::string> {
    common::log::warn(target, "{}", why);
    return std::unexpected(std::move(why));
  };
  if (!wanted) return refuse("no translation language is chosen: nothing to install");
  auto package = live_subtitles::missing_translation_package(std::string(live_subtitles::kCaptionLanguage), *wanted,
                                                             app.services.capture.system_audio_program);
  // Two layers are checked in turn: the outer one is empty when the question itself failed, the
  // inner one when it was answered but names no package. Only after both checks is `**package`
  // valid.
  if (!package) return refuse(fmt::format("could not ask which package translates into {}: {}", *wanted, package.error()));
  if (!*package) return refuse(fmt::format("translation into {} needs no package that can be installed", *wanted));
  if (!app.services.search_software_centre) return refuse(fmt::format("no software centre to install {} with", **package));
  auto opened = app.services.search_software_centre(**package);
  if (!opened) return refuse(opened.error());
  common::log::info(target, "opened the software centre on {}", **package);
  return {};
}

// The answer is derived from the device list, not from a permission record: one listed device is
// enough for "granted". A service that is not set and an empty list both give "denied".
std::string mic_permission(App& app) {
  if (app.services.input_devices && !app.services.input_devices().empty()) return "granted";
  return "denied";
}

std::string collect_diagnostics(App& app) {
  // A copy of the whole record, so the lock is already free while the system description and the
  // log tail are gathered.
  const settings::AppSettings copy = *app.state().settings.lock();
  const std::string os = app.services.os_description ? app.services.os_description() : diagnostics::os_text({});
  std::optional<std::filesystem::path> log_file;
  // An empty path means no log file is configured; it is passed on as an absent value rather than
  // as a path named "".
  if (!app.services.log_file.empty()) log_file = app.services.log_file;
  return diagnostics::diagnostics_text(copy, app.services.version, os, diagnostics::log_tail(log_file));
}

// Runs the program instead of searching for its file, so a copy that is present but cannot start
// counts as missing. Both a failed launch and an unsuccessful exit status give false.
bool is_ffmpeg_available() {
  auto ran = common::process::run({"ffmpeg", "-version"});
  return ran && ran->status.success();
}

// Ends the children before the shell is told to exit, the order that end_on_signal and
// setup_or_exit also keep. Unlike end_on_signal, it removes no temporary files.
void quit(App& app, int status) {
  // What a capture or a helper has written stays on disk; the programs themselves go.
  common::process::terminate_tracked_children();
  app.shell->exit(status);
}

}  // namespace app::system_commands

namespace app::commands {

// Each entry joins a page-visible name, the place its body runs and the body itself. Work that can
// take long, such as a download or a recording of some seconds, is marked Runs::Pool. Bodies check
// their arguments first and return the failure before anything has been changed.
void add_system_commands(CommandTable& table) {
  using namespace system_commands;
  using common::json::Json;

  table.add({"quit_app", Runs::Here, [](App& app, Args&) -> InvokeResult {
               quit(app, 0);
               return null_result();
             }});

  // --- Models --------------------------------------------------------------------------
  table.add({"get_model_statuses", Runs::Here, [](App&, Args&) -> InvokeResult {
               Json list = Json::array();
               for (const auto& status : transcribe::download::model_statuses()) list.push_back(Json(status));
               return list;
             }});
  table.add({"download_model_cmd", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto name = args.required<std::string>("modelName");
               if (!name) return fail(name.error());
               // The callbacks below capture this copy of the handle, not `app`, so they reach the
               // shared state through their own hold on it.
               auto handle = app.handle;
               // The language is read when the callback is called, not when the download starts,
               // so a change made in between is respected. The model name is captured by value and
               // installed together with the transcriber it belongs to.
               transcribe::download::DownloadCommandContext context{
                   *handle.events, app.services.model_source,
                   [handle] { return handle.state->settings.lock()->language; },
                   [handle, model = *name](transcribe::engine::Transcriber loaded) {
                     state::install_transcriber(*handle.state, std::move(loaded), model);
                   }};
               auto done = transcribe::download::download_model_cmd(*name, context);
               if (!done) return fail(done.error());
               return null_result();
             }});
  // Not queued on the pool, where the download itself occupies a worker, so cancelling does not
  // have to wait for a free one.
  table.add({"cancel_model_download", Runs::Here, [](App&, Args&) -> InvokeResult {
               transcribe::download::cancel_model_download();
               return null_result();
             }});
  table.add({"get_apple_supported_languages", Runs::Pool, [](App&, Args&) -> InvokeResult {
               return Json(transcribe::apple::supported_languages());
             }});

  // --- Diagnostics, permissions, panes -------------------------------------------------
  table.add({"collect_diagnostics", Runs::Pool,
             [](App& app, Args&) -> InvokeResult { return Json(collect_diagnostics(app)); }});
  table.add({"check_mic_permission", Runs::Pool,
             [](App& app, Args&) -> InvokeResult { return Json(mic_permission(app)); }});
  table.add({"request_mic_permission", Runs::Here, [](App& app, Args&) -> InvokeResult {
               // There is nothing to ask on Linux: the decision is whether the sound
               // server offers a microphone, told from a worker as the event.
               app.pool->post([&app] { app.shell->emit(kMicPermissionEvent, Json(mic_permission(app) == "granted")); });
               // The page gets null at once and must listen for the event to learn the outcome.
               // The event carries a boolean, whereas "check_mic_permission" answers with the
               // string "granted" or "denied".
               return null_result();
             }});
  // The service function may be unset; the left side of && tests that before the call, and the
  // answer is then false, not an error.
  table.add({"check_accessibility", Runs::Pool, [](App& app, Args&) -> InvokeResult {
               return Json(app.services.is_accessibility_trusted && app.services.is_accessibility_trusted());
             }});
  table.add({"request_accessibility", Runs::Pool, [](App& app, Args&) -> InvokeResult {
               return Json(app.services.request_accessibility_trust && app.services.request_accessibility_trust());
             }});
  // One command per row of kPanes, so a further pane needs only a row there and the array's size
  // raised. `pane` is captured by value because the body runs long after this loop. Without the
  // service the command does nothing and still answers null.
  for (const auto& [name, pane] : kPanes) {
    table.add({std::string(name), Runs::Here, [pane](App& app, Args&) -> InvokeResult {
                 if (app.services.open_settings_pane) app.services.open_settings_pane(pane);
                 return null_result();
               }});
  }
  // It asks the system-audio program first, which the main thread must not wait for,
  // and answers whether anything was opened.
  table.add({"open_translation_settings", Runs::Pool, [](App& app, Args&) -> InvokeResult {
               auto opened = open_translation_install(app);
               if (!opened) return fail(opened.error());
               return null_result();
             }});

  // --- Login item ----------------------------------------------------------------------
  table.add({"get_autostart", Runs::Here, [](App& app, Args&) -> InvokeResult {
               // A missing service is an error here, since the page asked for a state that cannot
               // be told; sync_autostart_registration passes over the same case silently.
               if (!app.services.autostart) return fail("failed to check autostart: no login-item service");
               auto enabled = app.services.autostart->is_enabled();
               if (!enabled) return fail(fmt::format("failed to check autostart: {}", enabled.error()));
               return Json(*enabled);
             }});
  table.add({"set_autostart", Runs::Here, [](App& app, Args& args) -> InvokeResult {
               auto enabled = args.required<bool>("enabled");
               if (!enabled) return fail(enabled.error());
               // Changes the login item alone. The stored launch_at_login is not touched here, and
               // setup makes the login item match that setting at every start.
               auto done = startup::set_autostart(app, *enabled);
               if (!done) return fail(done.error());
               return null_result();
             }});

  // --- Programs, files, devices --------------------------------------------------------
  table.add({"is_ffmpeg_available", Runs::Pool,
             [](App&, Args&) -> InvokeResult { return Json(is_ffmpeg_available()); }});
  table.add({"media_file_exists", Runs::Here, [](App&, Args& args) -> InvokeResult {
               auto path = args.required<std::string>("path");
               if (!path) return fail(path.error());
               std::error_code ec;
               // The error_code form does not throw for a path that cannot be examined; the answer
               // is then false. A directory gives false too, while a symbolic link to a regular
               // file gives true.
               return Json(std::filesystem::is_regular_file(*path, ec));
             }});
  table.add({"get_input_devices", Runs::Pool, [](App& app, Args&) -> InvokeResult {
               // Without the service the page gets an empty list, so it needs no separate error
               // case.
               return Json(app.services.input_devices ? app.services.input_devices() : std::vector<std::string>{});
             }});

  // --- Windows ---------------------------------------------------------------------------
  table.add({"open_capture_window", Runs::Here, [](App& app, Args& args) -> InvokeResult {
               auto view = args.required<std::string>("view");
               if (!view) return fail(view.error());
               auto shown = windows::show_capture_window(*app.shell, *view);
               if (!shown) return fail(shown.error());
               return null_result();
             }});
  table.add({"open_settings_window", Runs::Here, [](App& app, Args&) -> InvokeResult {
               auto shown = windows::show_settings_window(*app.shell);
               if (!shown) return fail(shown.error());
               return null_result();
             }});

  // --- System audio ------------------------------------------------------------------------
  table.add({"probe_system_audio_capture", Runs::Pool, [](App&, Args& args) -> InvokeResult {
               auto seconds = args.optional<std::uint64_t>("seconds");
               if (!seconds) return fail(seconds.error());
               // `seconds` has two layers: a failed read was returned above, and an argument left
               // out becomes 5 here. An explicit 0 is a given value and is passed on as 0.
               auto stats = audio::system::probe_system_audio_capture(seconds->value_or(5));
               if (!stats) return fail(stats.error());
               return Json(*stats);
             }});
  table.add({"record_system_audio_capture", Runs::Pool, [](App&, Args& args) -> InvokeResult {
               auto seconds = args.optional<std::uint64_t>("seconds");
               if (!seconds) return fail(seconds.error());
               // Same handling as in the probe, but with 3 seconds when none are given. The error
               // here is an object rather than a text, hence to_string() below.
               auto recorded = audio::system::record_system_audio_for_duration(seconds->value_or(3));
               if (!recorded) return fail(recorded.error().to_string());
               return Json(*recorded);
             }});
  table.add({"get_system_audio_capture_status", Runs::Pool, [](App&, Args&) -> InvokeResult {
               auto status = audio::system::system_audio_status();
               if (!status) return fail(status.error());
               return Json(*status);
             }});
}

}  // namespace app::commands
