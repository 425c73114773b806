// Language routing, prefix routing and the choice between two results, on a scripted engine.
#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "pipeline/language_routing.hpp"

namespace routing = pipeline::language_routing;
using audio::contract::AudioSource;
using namespace pipeline_test;

namespace {

std::vector<std::string> langs(std::initializer_list<const char*> codes) { return {codes.begin(), codes.end()}; }

// One row of the routing table: the candidates given, what the engine answers, and which runs and
// text must come out.
struct RoutingCase {
  const char* name;
  std::vector<std::string> candidates;
  std::vector<Outcome> outcomes;
  // Its length is also the expected number of runs. An empty entry stands for a run without a
  // language, as when there are no candidates.
  std::vector<std::optional<std::string>> expected_languages;  // one per run
  std::optional<std::string> expected_text;                    // absent: a failure
};

}  // namespace

// Traced for "mismatch, secondary also wrong": the run in de detects en-US, so a run in en
// follows; that one detects fr, which does not confirm en, so the first text "a" is kept. A
// confirmed secondary would have won with "b".
TEST(LanguageRouting, RunsTheSecondaryOnlyOnAMismatch) {
  auto fail = std::unexpected(TranscribeError::transcription_failed("boom"));
  std::vector<RoutingCase> cases = {
      {"no candidates", {}, {detected("a", "fr")}, {std::nullopt}, "a"},
      {"one candidate, no mismatch test", langs({"de"}), {detected("a", "en")}, {"de"}, "a"},
      {"primary confirmed", langs({"de", "en"}), {detected("a", "de-DE")}, {"de"}, "a"},
      {"no detected language", langs({"de", "en"}), {detected("a", std::nullopt)}, {"de"}, "a"},
      {"mismatch, secondary confirmed", langs({"de", "en"}), {detected("a", "en-US"), detected("b", "en")},
       {"de", "en"}, "b"},
      {"mismatch, secondary also wrong", langs({"de", "en"}), {detected("a", "en-US"), detected("b", "fr")},
       {"de", "en"}, "a"},
      {"third candidate ignored", langs({"de", "en", "fr"}), {detected("a", "fr"), detected("b", "en_GB")},
       {"de", "en"}, "b"},
      {"primary failure returned", langs({"de", "en"}), {fail}, {"de"}, std::nullopt},
      {"secondary failure returned", langs({"de", "en"}), {detected("a", "en"), fail}, {"de", "en"}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, so recorded runs and leftover outcomes do not carry over.
    FakeEngine engine(c.outcomes);
    auto result = routing::transcribe_with_language_routing(engine, silence(16000), c.candidates, AudioSource::File);
    // ASSERT, because the loop below indexes the expected languages by run number.
    ASSERT_EQ(engine.runs.size(), c.expected_languages.size());
    for (std::size_t i = 0; i < engine.runs.size(); ++i) {
      EXPECT_EQ(engine.runs[i].language, c.expected_languages[i]);
      EXPECT_EQ(engine.runs[i].sample_count, 16000u);
      EXPECT_EQ(engine.runs[i].duration_ms, 1000u);
      EXPECT_EQ(engine.runs[i].source, AudioSource::File);
      EXPECT_FALSE(engine.runs[i].muted) << "language routing leaves the observers on";
    }
    if (c.expected_text) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->text, *c.expected_text);
    } else {
      ASSERT_FALSE(result);
      // The engine's error comes back unchanged, from the first run or the second; a failed
      // secondary does not fall back to the primary's result.
      EXPECT_EQ(result.error().to_string(), "transcription failed: boom");
    }
  }
}

// 2'880'000 samples at 16 kHz are exactly 180 seconds, and this length still counts as short. Both
// runs cover the whole audio, so the better result is returned directly: en at 0.9 beats de at
// 0.5.
TEST(PrefixRouting, ShortAudioRunsBothLanguagesMutedAndNoThird) {
  FakeEngine engine({detected("hallo", "de", 0.5f), detected("hello there", "en", 0.9f)});
  auto result = routing::transcribe_with_prefix_routing(engine, silence(2'880'000), langs({"de", "en"}),
                                                        AudioSource::File);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "hello there");
  std::vector<RecordedRun> expected = {{"de", 2'880'000, 180'000, true, AudioSource::File},
                                       {"en", 2'880'000, 180'000, true, AudioSource::File}};
  EXPECT_EQ(engine.runs, expected);
  // Muting is undone before the call returns, so the engine's next user gets its observers back.
  EXPECT_FALSE(engine.muted);
}

// One sample over the limit changes the plan: two muted probes on a cut of 2'880'000 samples, then
// one run on everything in the language that won.
TEST(PrefixRouting, LongAudioProbesTheFirstThreeMinutesThenRunsAllOnce) {
  auto audio = silence(2'880'001);
  // Set by hand because silence() rounds this length down to 180'000, which could not be told from
  // the duration of the probes.
  audio.duration_ms = 180'001;  // whatever the caller gave is kept for the final run
  // The probes favour de, 0.9 against 0.2, so the third run must ask for de. Its distinct text
  // shows that the final result is returned and not a probe's.
  FakeEngine engine({detected("x", "de", 0.9f), detected("x", "en", 0.2f), detected("final", "de", 0.9f)});
  auto result = routing::transcribe_with_prefix_routing(engine, audio, langs({"de", "en"}), AudioSource::Mic);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "final");
  std::vector<RecordedRun> expected = {{"de", 2'880'000, 180'000, true, AudioSource::Mic},
                                       {"en", 2'880'000, 180'000, true, AudioSource::Mic},
                                       {"de", 2'880'001, 180'001, false, AudioSource::Mic}};
  // The last entry is unmuted: observers hear the final run and nothing of the probes.
  EXPECT_EQ(engine.runs, expected);
  EXPECT_FALSE(engine.muted);
}

// Covers a failure of the first and of the second run, for long and for short audio. The run count
// shows that nothing more is tried after the failure.
TEST(PrefixRouting, FailuresUnmuteAndReturnAtOnce) {
  auto fail = std::unexpected(TranscribeError::transcription_failed("probe"));
  struct Case {
    std::size_t samples;
    std::vector<Outcome> outcomes;
    std::size_t runs;
  } cases[] = {
      {2'880'001, {fail}, 1},
      {2'880'001, {detected("x", "de"), fail}, 2},
      {16'000, {fail}, 1},
      {16'000, {detected("x", "de"), fail}, 2},
  };
  // Muting is switched on before the first run, so each early return has to switch it off again.
  for (auto& c : cases) {
    FakeEngine engine(c.outcomes);
    auto result = routing::transcribe_with_prefix_routing(engine, silence(c.samples), langs({"de", "en"}),
                                                          AudioSource::File);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "transcription failed: probe");
    EXPECT_EQ(engine.runs.size(), c.runs);
    EXPECT_FALSE(engine.muted) << "observers stay muted after a failed probe";
  }
}

// With one candidate there is nothing to choose between: audio over the limit is not probed, and
// the detected fr does not cause a second run in another language.
TEST(PrefixRouting, OneCandidateIsAPlainRunWithObserversOn) {
  FakeEngine engine({detected("x", "fr")});
  auto result = routing::transcribe_with_prefix_routing(engine, silence(3'000'000), langs({"de"}), AudioSource::File);
  ASSERT_TRUE(result);
  ASSERT_EQ(engine.runs.size(), 1u);
  EXPECT_EQ(engine.runs[0], (RecordedRun{"de", 3'000'000, 187'500, false, AudioSource::File}));
}

// Language comes first: a secondary that contradicts its own language loses even at 0.9 against
// 0.1. If neither contradicts, confidence decides when the gap exceeds the margin of about 0.02.
// Below that the text with more letters wins, and a tie keeps the primary.
TEST(PrefersSecondary, DecidesByLanguageThenConfidenceThenLetters) {
  struct Case {
    const char* name;
    TranscriptionResult primary;
    TranscriptionResult secondary;
    // True means that the secondary is chosen.
    bool expected;
  } cases[] = {
      {"both contradict their language", detected("a", "fr", 0.1f), detected("b", "fr", 0.9f), false},
      {"primary contradicts, secondary confirmed", detected("a", "en", 0.9f), detected("b", "en", 0.1f), true},
      {"primary contradicts, secondary undetected", detected("a", "en"), detected("b", std::nullopt), true},
      {"secondary contradicts", detected("a", "de", 0.1f), detected("bbbb", "de", 0.9f), false},
      {"0.80 vs 0.83: confidence", detected("long text", "de", 0.80f), detected("b", "en", 0.83f), true},
      {"0.83 vs 0.80: confidence", detected("a", "de", 0.83f), detected("long text", "en", 0.80f), false},
      {"0.80 vs 0.81: letters", detected("ab", "de", 0.80f), detected("abc", "en", 0.81f), true},
      {"0.81 vs 0.80: letters", detected("abc", "de", 0.81f), detected("ab", "en", 0.80f), false},
      // In 32-bit floats 0.72 - 0.70 is just above the margin and 0.82 - 0.80 just below.
      {"0.70 vs 0.72 in f32: confidence", detected("long text", "de", 0.70f), detected("b", "en", 0.72f), true},
      {"0.80 vs 0.82 in f32: letters", detected("long text", "de", 0.80f), detected("b", "en", 0.82f), false},
      {"absent confidence counts as 0", detected("a", "de"), detected("b", "en", 0.03f), true},
      {"absent vs 0.02: letters", detected("abc", "de"), detected("b", "en", 0.02f), false},
      {"equal everything keeps the primary", detected("abc", "de", 0.5f), detected("xyz", "en", 0.5f), false},
      {"digits and punctuation are no letters", detected("ab", "de"), detected("a 1234 !!", "en"), false},
      {"non-Latin letters count", detected("ab", "de"), detected("привет", "en"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected languages are de for the primary and en for the secondary throughout, so a
    // detected fr contradicts either one.
    EXPECT_EQ(routing::prefers_secondary(c.primary, c.secondary, "de", "en"), c.expected);
  }
}

TEST(LanguageMismatch, ComparesBaseCodes) {
  // An undetected language is no mismatch, which is why routing accepts such a primary result
  // without a second run.
  EXPECT_FALSE(routing::is_language_mismatch(detected("", std::nullopt), "de"));
  // Case, region and the kind of separator are ignored: DE_at and de-DE both reduce to de.
  EXPECT_FALSE(routing::is_language_mismatch(detected("", "DE_at"), "de-DE"));
  EXPECT_TRUE(routing::is_language_mismatch(detected("", "en-US"), "de"));
  EXPECT_EQ(routing::base_language_code("pt_BR"), "pt");
}
