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
// A hand edit of the file that the save kept comes back into memory with it.
std::expected<void, std::string> save_locked(state::Slot<settings::AppSettings>::Guard& held) {
  auto saved = settings::save(*held);
  if (!saved) return std::unexpected(saved.error());
  *held = std::move(*saved);
  return {};
}

}  // namespace

void apply_theme(platform::shell::Shell& shell, std::string_view theme) {
  using platform::shell::Theme;
  shell.set_theme(theme == "dark" ? Theme::Dark : theme == "light" ? Theme::Light : Theme::System);
}

settings::AppSettings get_settings(App& app) { return *app.state().settings.lock(); }

std::expected<void, std::string> update_settings(App& app, settings::AppSettings next) {
  // The pages' calls also arrive in the order they were sent (see add_settings_commands),
  // so "old" is what the previous call left.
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
    // What is now in force: the new record, with any hand edit the file held.
    next = *held;
  }

  auto& shell = *app.shell;
  if (next.theme != old.theme) {
    platform::shell::call(shell, [&] { apply_theme(shell, next.theme); });
  }

  if (next.hotkey != old.hotkey) {
    auto changed = platform::shell::call(shell, [&]() -> std::expected<void, std::string> {
      if (!app.services.change_shortcut) return std::unexpected(std::string("global shortcuts are not available"));
      return app.services.change_shortcut(old.hotkey, next.hotkey);
    });
    if (!changed) {
      // The old shortcut stays registered and goes back into the record; nothing after
      // this step runs (no clean-up, no model swap, no subtitle event).
      auto held = state.settings.lock();
      held->hotkey = old.hotkey;
      (void)save_locked(held);
      return std::unexpected(changed.error());
    }
    common::log::info(kLogTarget, "hotkey changed to {}", next.hotkey);
  }

  if (next.engine != old.engine) common::log::info(kLogTarget, "transcription engine changed to {}", next.engine);

  if (next.history_retention_days != old.history_retention_days) {
    auto cleaned = state.history.lock()->cleanup_sessions(next.history_retention_days);
    if (!cleaned) common::log::warn(kLogTarget, "session retention cleanup failed: {}", cleaned.error());
  }

  if (next.model != old.model) {
    // Loading takes seconds, with no lock held; the swap then waits for a running
    // transcription. The answer comes after both, so a status asked next sees the new model.
    auto load = app.services.load_transcriber;
    auto loaded = load ? load(transcribe::download::parse_model(next.model), next.language) : std::nullopt;
    state::install_transcriber(state, std::move(loaded));
    common::log::info(kLogTarget, "model changed to {}", next.model);
  } else if (next.language != old.language) {
    {
      auto transcriber = state.transcriber.lock();
      if (*transcriber) (*transcriber)->set_configured_language(next.language);
    }
    common::log::info(kLogTarget, "language changed to {}", debug_form(next.language));
  }

  if (next.subtitle_font_size != old.subtitle_font_size || next.subtitle_position != old.subtitle_position) {
    app.shell->emit(kLiveSubtitleConfigEvent, Json(next));
    platform::shell::call(shell, [&] {
      if (shell.has_window(live_subtitles::kSubtitleWindowLabel) && app.services.position_subtitle_window) {
        app.services.position_subtitle_window(shell, next.subtitle_position);
      }
    });
  }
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
  // Each call carries the whole record, so they apply in the order they were sent:
  // the last one sent is the one that stays.
  table.add({.name = "update_settings", .runs = Runs::Pool, .body = [](App& app, Args& args) -> InvokeResult {
               auto next = args.required<settings::AppSettings>("newSettings");
               if (!next) return fail(next.error());
               auto updated = update_settings(app, std::move(*next));
               if (!updated) return fail(updated.error());
               return null_result();
             }, .in_order = true});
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
