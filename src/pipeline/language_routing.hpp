// Choosing between the user's two configured languages when transcribing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "records/transcription.hpp"
#include "settings/settings.hpp"

namespace pipeline::language_routing {

using audio::contract::AudioInput;
using audio::contract::AudioSource;
using records::TranscribeEngine;
using records::TranscribeError;
using records::TranscriptionResult;

// Long audio is judged on its first 180 s only.
inline constexpr std::size_t kProbeSamples = 2'880'000;
inline constexpr std::uint64_t kProbeDurationMs = 180'000;
// Detection confidences closer than this leave the choice to the letter counts.
inline constexpr float kConfidenceMargin = 0.02f;

// Runs the primary language and only on a reported language mismatch the secondary.
// The engine's observers see every run.
std::expected<TranscriptionResult, TranscribeError> transcribe_with_language_routing(
    TranscribeEngine& engine, AudioInput audio, std::span<const std::string> candidates, AudioSource source);

// Transcribes (a prefix of) the audio in both languages with the observers muted,
// keeps the better language and, for long audio, runs the whole once more in it.
// Needs the engine to itself: it leaves the observers unmuted, also after a failure.
std::expected<TranscriptionResult, TranscribeError> transcribe_with_prefix_routing(
    TranscribeEngine& engine, AudioInput audio, std::span<const std::string> candidates, AudioSource source);

bool prefers_secondary(const TranscriptionResult& primary_result, const TranscriptionResult& secondary_result,
                       std::string_view primary_language, std::string_view secondary_language);

// False when the engine detected no language.
bool is_language_mismatch(const TranscriptionResult& result, std::string_view expected_language);

using settings::base_language_code;

}  // namespace pipeline::language_routing
