// transcribe: decode, recognise, apply the vocabulary, store, print.
#include "transcribe_command.hpp"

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
  // A path typed in a shell means the shell's working folder; the decoder takes only
  // absolute paths, so nothing relative can be read as a URL or a protocol.
  std::error_code absolute_error;
  auto absolute = std::filesystem::absolute(args.file, absolute_error);
  auto audio = audio::file_source::decode_media_path(absolute_error ? args.file : absolute);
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
  records::TranscriptionRequest request{std::move(*audio), args.language ? args.language : settings.language,
                                                     audio::contract::AudioSource::File};
  auto result = (*engine)->transcribe(std::move(request));
  if (!result) return std::unexpected(result.error().to_string());
  pipeline::vocabulary::apply_vocabulary(*result, settings.vocabulary);

  std::optional<records::Session> saved;
  if (store) {
    auto stored = store->save_transcription_result(*result, records::SessionMode::FileImport, duration_ms,
                                                   stored_source_path(args.file));
    if (!stored) {
      // The library failed, not the work: the transcript is shown before the error.
      if (auto printed = output::print_transcription(*result, std::nullopt, duration_ms, args.json); !printed) {
        return printed;
      }
      return std::unexpected(stored.error());
    }
    saved = std::move(*stored);
  }

  return output::print_transcription(*result, saved, duration_ms, args.json);
}

}  // namespace cli
