// Engine choice of the command-line program.
#include "engine.hpp"

#include <system_error>

#include <fmt/format.h>

#include "transcribe/apple_speech.hpp"
#include "transcribe/download.hpp"
#include "transcribe/engine.hpp"

namespace cli::engine {

// Turns an engine choice into an engine object in two steps: resolve_engine_id picks the id, and
// create builds the engine for it. Only the command-line spelling "apple" is translated; an id
// from the settings passes through unchanged, and the recorder hands that id straight to create.
// Failures come back as message strings.
std::string resolve_engine_id(const std::optional<std::string>& from_command_line,
                              const settings::AppSettings& settings) {
  if (!from_command_line) return settings.engine;
  if (*from_command_line == "apple") return "apple_speech";
  return *from_command_line;
}

// model_name matters only for whisper and is ignored for apple_speech. The plain "apple" is not
// known here and ends in the unknown-engine error.
std::expected<std::unique_ptr<records::TranscribeEngine>, std::string> create(
    const std::string& engine_id, const std::string& model_name) {
  if (engine_id == "whisper") {
    std::optional<transcribe::download::WhisperModel> model;
    for (auto candidate : transcribe::download::kWhisperModels) {
      if (transcribe::download::model_name(candidate) == model_name) model = candidate;
    }
    if (!model) return std::unexpected(fmt::format("unknown model '{}' (expected tiny, base, small, or medium)", model_name));
    auto path = transcribe::download::model_path(*model);
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined is also reported as not downloaded.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      return std::unexpected(fmt::format(
          "Whisper model '{}' is not downloaded (expected at {}). Download it from Tallowmere app Settings first.",
          model_name, path.string()));
    }
    auto transcriber = transcribe::engine::Transcriber::create(path, std::nullopt);
    if (!transcriber) return std::unexpected(transcriber.error().to_string());
    return std::make_unique<transcribe::engine::Transcriber>(std::move(*transcriber));
  }
  if (engine_id == "apple_speech") {
    if (!transcribe::apple::is_apple_speech_available()) {
      return std::unexpected(transcribe::apple::apple_speech_unavailable_reason());
    }
    return std::make_unique<transcribe::apple::AppleSpeechEngine>();
  }
  return std::unexpected(fmt::format("unknown engine '{}' (expected whisper or apple)", engine_id));
}

}  // namespace cli::engine
