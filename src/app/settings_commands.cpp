// Bodies of get_settings, update_settings, get_app_status, get_transcription_engines
// and get_summary_availability.
#include "app/settings_commands.hpp"

#include <mutex>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "common/log.hpp"
#include "live_subtitles/subtitle_window.hpp"
#include "summarize/apple_llm.hpp"
#include "transcribe/apple_speech.hpp"
#include "transcribe/download.hpp"

namespace app::settings_commands {
namespace {

using common::json::Json;

// One update at a time, from the diff to the last effect.
std::mutex& update_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", common::json::dump_compact(Json(*value)));
}

// Writes the record held in the state while holding the settings lock, so the file
// always ends with the record that memory holds (the overlay saves from other threads).
std::expected<void, std::string> save_locked(state::Slot<settings::AppSettings>::Guard& held) {
  return settings::save(*held);
}

}  // namespace

void apply_theme(platform::shell::Shell& shell, std::string_view theme) {
  using platform::shell::Theme;
  shell.set_theme(theme == "dark" ? Theme::Dark : theme == "light" ? Theme::Light : Theme::System);
}

settings::AppSettings get_settings(App& app) { return *app.state().settings.lock(); }

std::expected<void, std::string> update_settings(App& app, settings::AppSettings next) {
  std::lock_guard serial(update_mutex());
  auto& state = app.state();
  const settings::AppSettings old = *state.settings.lock();

  // Only a change to the speech program's engine is checked: the stored engine may be
  // one this machine cannot run, and every other setting must still be savable.
  if (settings::is_speech_program_engine(next.engine) && !settings::is_speech_program_engine(old.engine) &&
      !transcribe::apple::is_apple_speech_available()) {
    return std::unexpected(transcribe::apple::apple_speech_unavailable_reason());
  }

  {
    auto held = state.settings.lock();
    *held = next;
    if (auto saved = save_locked(held); !saved) {
      // Memory goes back to the record on disk, so later updates diff against what applies.
      *held = old;
      return std::unexpected(saved.error());
    }
  }

  auto& shell = *app.shell;
  if (next.theme != old.theme) {
    platform::shell::call(shell, [&] { apply_theme(shell, next.theme); });
  }

  std::optional<std::string> shortcut_error;
  if (next.hotkey != old.hotkey) {
    auto changed = platform::shell::call(shell, [&]() -> std::expected<void, std::string> {
      if (!app.services.change_shortcut) return std::unexpected(std::string("global shortcuts are not available"));
      return app.services.change_shortcut(old.hotkey, next.hotkey);
    });
    if (!changed) {
      auto held = state.settings.lock();
      held->hotkey = old.hotkey;
      (void)save_locked(held);
      next.hotkey = old.hotkey;
      shortcut_error = changed.error();
    } else {
      common::log::info(kLogTarget, "hotkey changed to {}", next.hotkey);
    }
  }

  if (next.engine != old.engine) common::log::info(kLogTarget, "transcription engine changed to {}", next.engine);

  if (next.history_retention_days != old.history_retention_days) {
    auto cleaned = state.history.lock()->cleanup_sessions(next.history_retention_days);
    if (!cleaned) common::log::warn(kLogTarget, "session retention cleanup failed: {}", cleaned.error());
  }

  if (next.model != old.model) {
    // Loading takes seconds and the swap waits for a running transcription: both on
    // the model worker, in the order the updates came.
    app.model_worker->post([handle = app.handle, load = app.services.load_transcriber, model = next.model,
                            language = next.language] {
      auto loaded = load ? load(transcribe::download::parse_model(model), language) : std::nullopt;
      state::install_transcriber(*handle.state, std::move(loaded));
      common::log::info(kLogTarget, "model changed to {}", model);
    });
  } else if (next.language != old.language) {
    app.model_worker->post([handle = app.handle, language = next.language] {
      {
        auto transcriber = handle.state->transcriber.lock();
        if (*transcriber) (*transcriber)->set_configured_language(language);
      }
      common::log::info(kLogTarget, "language changed to {}", debug_form(language));
    });
  }

  if (next.subtitle_font_size != old.subtitle_font_size || next.subtitle_position != old.subtitle_position) {
    app.shell->emit(kLiveSubtitleConfigEvent, Json(next));
    platform::shell::call(shell, [&] {
      if (shell.has_window(live_subtitles::kSubtitleWindowLabel) && app.services.position_subtitle_window) {
        app.services.position_subtitle_window(shell, next.subtitle_position);
      }
    });
  }

  if (shortcut_error) return std::unexpected(*shortcut_error);
  return {};
}

void to_json(Json& json, const AppStatus& status) {
  json = Json::object();
  json["accessibilityGranted"] = status.accessibility_granted;
  json["modelLoaded"] = status.model_loaded;
  json["modelName"] = status.model_name;
}

AppStatus get_app_status(App& app) {
  auto& state = app.state();
  std::string engine, model;
  {
    auto held = state.settings.lock();
    engine = held->engine;
    model = held->model;
  }
  AppStatus status;
  if (settings::is_speech_program_engine(engine)) {
    status.model_loaded = transcribe::apple::is_apple_speech_available();
    status.model_name = "Apple SpeechAnalyzer";
  } else {
    // The flag, not the slot: a Whisper run holds the slot's lock for minutes.
    status.model_loaded = state.transcriber_loaded.load();
    status.model_name = model;
  }
  status.accessibility_granted = app.services.is_accessibility_trusted && app.services.is_accessibility_trusted();
  return status;
}

records::TranscriptionEngineStatus speech_engine_status() {
  records::TranscriptionEngineStatus entry{"apple_speech", "Apple SpeechAnalyzer", false, std::nullopt};
  auto status = transcribe::apple::apple_speech_status(std::nullopt);
  if (!status) {
    entry.unavailable_reason = status.error();
  } else if (status->available) {
    entry.is_available = true;
  } else {
    entry.unavailable_reason = status->reason ? *status->reason
                                              : fmt::format("Apple SpeechAnalyzer status is {}.", status->status);
  }
  return entry;
}

records::TranscriptionEngineStatus summary_availability() {
  records::TranscriptionEngineStatus entry{"apple_foundation_models", "Apple Foundation Models", false, std::nullopt};
  auto available = summarize::apple_llm::availability();
  if (available && available->available) {
    entry.is_available = true;
  } else {
    entry.unavailable_reason = summarize::apple_llm::unavailable_reason();
  }
  return entry;
}

}  // namespace app::settings_commands

namespace app::commands {

void add_settings_commands(CommandTable& table) {
  using namespace settings_commands;
  using common::json::Json;
  table.add({"get_settings", Runs::Pool, [](App& app, Args&) -> InvokeResult { return Json(get_settings(app)); }});
  table.add({"update_settings", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto next = args.required<settings::AppSettings>("newSettings");
               if (!next) return fail(next.error());
               auto updated = update_settings(app, std::move(*next));
               if (!updated) return fail(updated.error());
               return null_result();
             }});
  table.add({"get_app_status", Runs::Pool, [](App& app, Args&) -> InvokeResult { return Json(get_app_status(app)); }});
  table.add({"get_transcription_engines", Runs::Pool, [](App&, Args&) -> InvokeResult {
               Json list = Json::array();
               list.push_back(Json(speech_engine_status()));
               return list;
             }});
  table.add({"get_summary_availability", Runs::Pool,
             [](App&, Args&) -> InvokeResult { return Json(summary_availability()); }});
}

}  // namespace app::commands
