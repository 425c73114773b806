// Which speech engine a command-line run uses, and building it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "records/transcription.hpp"
#include "settings/settings.hpp"

namespace cli::engine {

// The command line's "apple" stands for "apple_speech"; without one, the settings decide.
std::string resolve_engine_id(const std::optional<std::string>& from_command_line,
                              const settings::AppSettings& settings);

// The engine with no bias terms and no observers. Never downloads a model.
std::expected<std::unique_ptr<records::TranscribeEngine>, std::string> create(
    const std::string& engine_id, const std::string& model_name);

}  // namespace cli::engine
