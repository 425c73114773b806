// Building the application state.
#include "state/app_state.hpp"

namespace state {

AppState::AppState(std::optional<transcribe::engine::Transcriber> transcriber,
                   history::HistoryStore history, settings::AppSettings settings)
    : transcriber(std::move(transcriber)), history(std::move(history)), settings(std::move(settings)) {
  // The bare name here is the parameter, already moved from; this-> reaches the slot.
  transcriber_loaded = this->transcriber.lock()->has_value();
  search_reader = this->history.lock()->search_reader();
}

void install_transcriber(AppState& state, std::optional<transcribe::engine::Transcriber> transcriber) {
  // Held to the end, so two concurrent installs cannot leave the flag disagreeing with the slot.
  auto slot = state.transcriber.lock();
  *slot = std::move(transcriber);
  // Asks the slot, since a moved-from optional still reports a value.
  state.transcriber_loaded = slot->has_value();
}

}  // namespace state
