// Building the application state, and changing its transcriber without waiting.
#include "state/app_state.hpp"

namespace state {
namespace {

// Runs under the transcriber lock.
void apply_transcriber_changes(AppState& state, std::optional<transcribe::engine::Transcriber>& slot) {
  std::optional<transcribe::engine::Transcriber> dropped;
  {
    std::lock_guard lock(state.transcriber_changes.mutex);
    auto& changes = state.transcriber_changes;
    if (changes.swap_pending) {
      dropped = std::exchange(slot, std::exchange(changes.replacement, std::nullopt));
      changes.model_in_use = std::move(changes.replacement_model);
      changes.swap_pending = false;
      state.transcriber_loaded = slot.has_value();
    }
    if (changes.language) {
      if (slot) slot->set_configured_language(std::move(*changes.language));
      changes.language.reset();
    }
  }
  // The old model is freed outside the changes lock, so status queries never wait for it.
}

bool changes_pending(AppState& state) {
  std::lock_guard lock(state.transcriber_changes.mutex);
  return state.transcriber_changes.swap_pending || state.transcriber_changes.language.has_value();
}

// Applies pending changes when the slot is free. When a holder has it, that holder
// comes here after it let go: it checks after its unlock, and the changes were set
// before the failed try, so no change is left behind.
void apply_when_free(AppState& state) {
  if (!changes_pending(state)) return;
  auto slot = state.transcriber.try_lock();
  if (slot) apply_transcriber_changes(state, **slot);
}

}  // namespace

AppState::AppState(std::optional<transcribe::engine::Transcriber> transcriber,
                   history::HistoryStore history, settings::AppSettings settings)
    : transcriber(std::move(transcriber)), history(std::move(history)), settings(std::move(settings)) {
  transcriber_loaded = this->transcriber.lock()->has_value();
  transcriber_changes.model_in_use = this->settings.lock()->model;
  search_reader = this->history.lock()->search_reader();
  this->transcriber.set_after_release([this] { apply_when_free(*this); });
}

void install_transcriber(AppState& state, std::optional<transcribe::engine::Transcriber> transcriber,
                         std::string model_name) {
  std::optional<transcribe::engine::Transcriber> superseded;
  {
    std::lock_guard lock(state.transcriber_changes.mutex);
    auto& changes = state.transcriber_changes;
    superseded = std::exchange(changes.replacement, std::move(transcriber));
    changes.replacement_model = std::move(model_name);
    changes.swap_pending = true;
    // The new model was loaded with the language in force now.
    changes.language.reset();
  }
  superseded.reset();
  apply_when_free(state);
}

void set_transcriber_language(AppState& state, std::optional<std::string> language) {
  {
    std::lock_guard lock(state.transcriber_changes.mutex);
    state.transcriber_changes.language = std::move(language);
  }
  apply_when_free(state);
}

std::expected<void, std::string> save_settings(AppState& state, Slot<settings::AppSettings>::Guard& held) {
  auto saved = settings::save(*held);
  if (!saved) return std::unexpected(saved.error());
  const bool edited = *saved != *held;
  *held = std::move(*saved);
  if (edited && state.settings_edited) state.settings_edited();
  return {};
}

TranscriberInUse transcriber_in_use(AppState& state) {
  std::lock_guard lock(state.transcriber_changes.mutex);
  return {state.transcriber_loaded.load(), state.transcriber_changes.swap_pending,
          state.transcriber_changes.model_in_use};
}

}  // namespace state
