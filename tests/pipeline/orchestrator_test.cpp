// Dictation transcription through the pipeline, on a scripted engine.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "fake_engine.hpp"
#include "pipeline/orchestrator.hpp"

using pipeline::orchestrator::Pipeline;
using pipeline::orchestrator::PipelineError;
using namespace pipeline_test;

TEST(DictationPipeline, UnavailableEngineIsNeverAskedToTranscribe) {
  // The engine has an answer ready, so the empty run list at the end shows that availability is
  // checked before any run, on both the direct and the routed path.
  FakeEngine engine({detected("x", "en")}, /*available=*/false);
  auto direct = Pipeline::transcribe_dictation(engine, silence(1600), "en", {});
  auto routed = Pipeline::transcribe_dictation_routed(engine, silence(1600), std::vector<std::string>{"de", "en"}, {});
  ASSERT_FALSE(direct);
  ASSERT_FALSE(routed);
  EXPECT_EQ(direct.error().to_string(), "transcription engine is not available");
  EXPECT_EQ(routed.error(), PipelineError::engine_unavailable());
  EXPECT_TRUE(engine.runs.empty());
}

TEST(DictationPipeline, AppliesTheVocabularyToDirectAndRoutedResults) {
  std::vector<settings::VocabularyEntry> vocabulary = {{"tallow mere", "Tallowmere"}};
  // The answers are used up in order: the direct call takes the first and the routed call the
  // other two. "hallo" comes back detected as "en", one of the two allowed languages, and a run
  // told "en" follows, whose text is the one kept.
  FakeEngine engine({detected("hi tallow mere", "en"), detected("hallo", "en"), detected("tallow mere rocks", "en")});
  auto direct = Pipeline::transcribe_dictation(engine, silence(1600), "de", vocabulary);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->result.text, "hi Tallowmere");
  // 1600 samples at 16 kHz are 100 ms.
  EXPECT_EQ(direct->duration_ms, 100u);

  auto routed = Pipeline::transcribe_dictation_routed(engine, silence(3200), std::vector<std::string>{"de", "en"},
                                                      vocabulary);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->result.text, "Tallowmere rocks");
  // One direct run and two routed ones. A change in how many runs routing makes would shift both
  // the scripted answers and the indexes below.
  ASSERT_EQ(engine.runs.size(), 3u);
  EXPECT_EQ(engine.runs[0].language, "de");
  EXPECT_EQ(engine.runs[0].source, audio::contract::AudioSource::Mic);
  EXPECT_EQ(engine.runs[2].language, "en");
}

TEST(DictationPipeline, KeepsAMissingDurationAndWrapsEngineErrors) {
  FakeEngine engine({detected("x", std::nullopt), std::unexpected(TranscribeError::transcription_failed("bad"))});
  // Built by hand because from_16khz_mono fills in a duration, and this test needs one that is
  // missing.
  audio::contract::AudioInput no_duration{std::vector<float>(10, 0.0f), std::nullopt};
  auto ok = Pipeline::transcribe_dictation(engine, no_duration, std::nullopt, {});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->duration_ms);
  auto failed = Pipeline::transcribe_dictation(engine, silence(10), std::nullopt, {});
  ASSERT_FALSE(failed);
  // The prefix appears twice because the pipeline error puts its own in front of the engine
  // error's full text, which already starts with the same words.
  EXPECT_EQ(failed.error().to_string(), "transcription failed: transcription failed: bad");
  EXPECT_EQ(PipelineError::storage_failed("disk full").to_string(), "session storage failed: disk full");
}

TEST(DictationPipeline, SavesADictationSessionWithOrWithoutDuration) {
  auto app = make_app();
  auto store = app.state->history.lock();
  // The duration goes through the store and is read back, so an absent one must return as absent
  // and not as 0.
  for (std::optional<std::uint64_t> duration : {std::optional<std::uint64_t>(1500), std::optional<std::uint64_t>()}) {
    pipeline::orchestrator::DictationTranscript transcript{duration, detected("note this", "en")};
    auto saved = Pipeline::save_dictation(*store, transcript);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->text, "note this");
    EXPECT_EQ(saved->session.mode, records::SessionMode::Dictation);
    EXPECT_FALSE(saved->session.source_path);
    auto detail = store->get_session_detail(saved->session.id);
    // The first check is that the lookup itself worked, the second that it returned a session;
    // both are needed before the double dereference.
    ASSERT_TRUE(detail && *detail);
    EXPECT_EQ((*detail)->session.duration_ms, duration);
  }
}
