// transcribe: decode, recognise, apply the vocabulary, store, print.
#include "transcribe_command.hpp"

#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "audio/decode.hpp"
#include "common/utf8.hpp"
#include "engine.hpp"
#include "history/history_store.hpp"
#include "output.hpp"
#include "pipeline/vocabulary.hpp"
#include "settings/settings.hpp"

namespace cli {

namespace {

std::string stored_source_path(const std::filesystem::path& typed) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(typed, ec);
  return common::utf8::sanitize(ec ? typed.string() : canonical.string());
}

}  // namespace

std::expected<void, std::string> run_transcribe(const Transcribe& args) {
  auto audio = audio::file_source::decode_media_path(args.file);
  if (!audio) return std::unexpected(fmt::format("could not decode {}: {}", args.file.string(), audio.error().to_string()));

  auto settings = settings::load();
  auto engine_id = engine::resolve_engine_id(args.engine, settings);

  auto engine = engine::create(engine_id, args.model.value_or(settings.model));
  if (!engine) return std::unexpected(engine.error());
  (*engine)->set_bias_terms(pipeline::vocabulary::bias_terms(settings.vocabulary));

  // The database is opened before the (possibly long) transcription, so a store that
  // cannot be opened never throws a finished transcript away.
  std::optional<history::HistoryStore> store;
  if (!args.no_save) {
    auto opened = history::HistoryStore::open();
    if (!opened) return std::unexpected(opened.error());
    store.emplace(std::move(*opened));
  }


  auto duration_ms = audio->duration_ms;
  transcribe::contract::TranscriptionRequest request{std::move(*audio), args.language ? args.language : settings.language,
                                                     audio::contract::AudioSource::File};
  auto result = (*engine)->transcribe(std::move(request));
  if (!result) return std::unexpected(result.error().to_string());
  pipeline::vocabulary::apply_vocabulary(*result, settings.vocabulary);

  std::optional<std::string> session_id;
  if (store) {
    auto saved = store->save_transcription_result(*result, pipeline::contract::SessionMode::FileImport, duration_ms,
                                                  stored_source_path(args.file));
    if (!saved) return std::unexpected(saved.error());
    session_id = saved->id;
  }

  if (args.json) {
    // A record that cannot be produced is a failure, not a success with nothing printed.
    auto text = output::to_pretty_json(output::transcription_record(*result, session_id, duration_ms));
    if (!text) return std::unexpected(text.error());
    std::cout << *text << "\n";
  } else {
    std::cout << result->text << "\n";
    if (session_id) std::cerr << fmt::format("saved session: {}", *session_id) << "\n";
  }
  return {};
}

}  // namespace cli
