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

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", common::json::dump_compact(Json(*value)));
}

// `record` with the fields that the running program carries out taken from `from`.
settings::AppSettings with_carried_fields_of(settings::AppSettings record, const settings::AppSettings& from) {
  record.hotkey = from.hotkey;
  record.engine = from.engine;
  record.model = from.model;
  record.language = from.language;
  record.history_retention_days = from.history_retention_days;
  record.subtitle_font_size = from.subtitle_font_size;
  record.subtitle_position = from.subtitle_position;
  record.theme = from.theme;
  return record;
}

// Carries what differs between `was` (in force) and `next` into the running program.
// The shortcut comes first, so a refused one refuses the whole change with nothing
// applied. The model's load is waited for; its swap and a language change are not:
// they take effect when a running transcription lets go of the transcriber.
std::expected<void, std::string> carry_out(App& app, const settings::AppSettings& was,
                                           const settings::AppSettings& next) {
  auto& state = app.state();
  auto& shell = *app.shell;
  if (next.hotkey != was.hotkey) {
    auto changed = platform::shell::call(shell, [&]() -> std::expected<void, std::string> {
      if (!app.services.change_shortcut) return std::unexpected(std::string("global shortcuts are not available"));
      return app.services.change_shortcut(was.hotkey, next.hotkey);
    });
    if (!changed) return std::unexpected(changed.error());
    common::log::info(kLogTarget, "hotkey changed to {}", next.hotkey);
  }

  if (next.theme != was.theme) {
    platform::shell::call(shell, [&] { apply_theme(shell, next.theme); });
  }

  if (next.engine != was.engine) common::log::info(kLogTarget, "transcription engine changed to {}", next.engine);

  if (next.history_retention_days != was.history_retention_days) {
    auto cleaned = state.history.lock()->cleanup_sessions(next.history_retention_days);
    if (!cleaned) common::log::warn(kLogTarget, "session retention cleanup failed: {}", cleaned.error());
  }

  if (next.model != was.model) {
    // Loading takes seconds, with no lock held.
    auto load = app.services.load_transcriber;
    auto loaded = load ? load(transcribe::download::parse_model(next.model), next.language) : std::nullopt;
    state::install_transcriber(state, std::move(loaded), next.model);
    common::log::info(kLogTarget, "model changed to {}", next.model);
  } else if (next.language != was.language) {
    state::set_transcriber_language(state, next.language);
    common::log::info(kLogTarget, "language changed to {}", debug_form(next.language));
  }

  if (next.subtitle_font_size != was.subtitle_font_size || next.subtitle_position != was.subtitle_position) {
    app.shell->emit(kLiveSubtitleConfigEvent, Json(next));
    platform::shell::call(shell, [&] {
      if (shell.has_window(live_subtitles::kSubtitleWindowLabel) && app.services.position_subtitle_window) {
        app.services.position_subtitle_window(shell, next.subtitle_position);
      }
    });
  }
  return {};
}

}  // namespace

void apply_theme(platform::shell::Shell& shell, std::string_view theme) {
  using platform::shell::Theme;
  shell.set_theme(theme == "dark" ? Theme::Dark : theme == "light" ? Theme::Light : Theme::System);
}

settings::AppSettings get_settings(App& app) { return *app.state().settings.lock(); }

std::expected<void, std::string> update_settings(App& app, settings::AppSettings next) {
  // The pages' calls also arrive in the order they were sent (see add_settings_commands).
  auto& in_force = *app.settings_in_force;
  std::lock_guard serial(in_force.mutex);
  auto& state = app.state();
  const settings::AppSettings before = *state.settings.lock();
  const settings::AppSettings was = in_force.record.value_or(before);

  // Only a change to the speech program's engine is checked: the stored engine may be
  // one this machine cannot run, and every other setting must still be savable.
  if (settings::is_speech_program_engine(next.engine) && !settings::is_speech_program_engine(before.engine) &&
      !transcribe::apple::is_apple_speech_available()) {
    return std::unexpected(transcribe::apple::apple_speech_unavailable_reason());
  }

  {
    // Saved under the settings lock, so the file always ends with the record memory
    // holds (the overlay saves from other threads).
    auto held = state.settings.lock();
    auto saved = settings::save(next);
    if (!saved) {
      // Memory stays with the record on disk, so later updates compare against what applies.
      return std::unexpected(saved.error());
    }
    // What is now to be in force: the new record, with any hand edit the file held.
    *held = std::move(*saved);
    next = *held;
  }

  if (auto done = carry_out(app, was, next); !done) {
    // Refused as a whole: memory and file go back to the record before it. A change
    // another saver made meanwhile (the overlay's position) stays.
    auto held = state.settings.lock();
    *held = settings::apply_changes(next, before, *held);
    (void)state::save_settings(state, held);
    return std::unexpected(done.error());
  }
  in_force.record = std::move(next);
  return {};
}

void bring_into_force(App& app) {
  auto& in_force = *app.settings_in_force;
  std::lock_guard serial(in_force.mutex);
  auto& state = app.state();
  const settings::AppSettings target = *state.settings.lock();
  if (!in_force.record) {
    in_force.record = target;
    return;
  }
  const settings::AppSettings was = *in_force.record;
  auto done = carry_out(app, was, target);
  if (done) {
    in_force.record = target;
    return;
  }
  common::log::warn(kLogTarget, "the settings file's changes could not be applied: {}; the settings in force stay",
                    done.error());
  auto held = state.settings.lock();
  *held = settings::apply_changes(target, with_carried_fields_of(target, was), *held);
  (void)state::save_settings(state, held);
}

void watch_hand_edits(App& app) {
  app.state().settings_edited = [app = &app, pool = std::weak_ptr<WorkerPool>(app.pool)] {
    if (auto workers = pool.lock()) workers->post([app] { bring_into_force(*app); });
  };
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
    // Not the slot: a Whisper run holds the slot's lock for minutes. A model chosen
    // during that run is not in use before it ends.
    const auto in_use = state::transcriber_in_use(state);
    status.model_loaded = in_use.loaded;
    status.model_name = in_use.swap_pending ? in_use.model : model;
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
