// Building the application state.
#include "state/app_state.hpp"

namespace state {

AppState::AppState(std::shared_ptr<transcribe::engine::Transcriber> transcriber,
                   history::HistoryStore history, settings::AppSettings settings)
    : transcriber(std::move(transcriber)), history(std::move(history)), settings(std::move(settings)) {}

}  // namespace state
