// What the engine asks of whisper.cpp and how it reads the answers, through the
// library seam: the parameters of a run, the callbacks, and the segment rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <fstream>
#include <thread>

#include <whisper.h>

#include "transcribe/download.hpp"
#include "transcribe/engine.hpp"
#include "whisper_fixtures.hpp"

using records::TranscriptionRequest;
using transcribe::engine::Transcriber;
using transcribe::engine::TranscriptionHooks;
using transcribe::engine::WhisperSegment;

namespace {

// One scripted answer. The times are in whisper.cpp's units of 10 ms, so a t1 of 152 is expected
// back from the engine as 1520 ms. The text is a borrowed pointer, which the string literals used
// here keep valid.
struct FakeSegment {
  const char* text;
  std::int64_t t0;
  std::int64_t t1;
};

// Plays whisper.cpp: records what it was given and answers with scripted segments,
// calling the run's callbacks the way the library does.
class FakeWhisper final : public transcribe::engine::WhisperLibrary {
 public:
  std::vector<FakeSegment> segments;
  std::vector<int> progress_percents;
  int status = 0;
  bool vad_loads = true;

  std::optional<whisper_context_params> context_params;
  // Refilled on each run, so it describes the latest one. Strings that a test wants to inspect
  // afterwards are copied into the fields below while the call is still going on.
  std::optional<whisper_full_params> params;  // pointers inside are only valid during the call
  std::string language;
  std::optional<std::string> prompt;
  std::optional<std::string> vad_path;
  // Kept to compare addresses with the caller's buffer; the fake never reads the audio through it.
  const float* samples = nullptr;
  int n_samples = 0;
  int runs = 0;
  int vad_probes = 0;
  int frees = 0;

  // The files of these tests are stand-ins, never read.
  std::expected<void, std::string> check_model_file(const std::filesystem::path&) override { return {}; }
  // The engine needs a non-null handle, and the address of a member serves because no method here
  // dereferences it. Every load gets the same handle, so the fake does not tell contexts apart.
  whisper_context* init_from_file(const char*, const whisper_context_params& p) override {
    context_params = p;
    return reinterpret_cast<whisper_context*>(&token_);
  }
  void free(whisper_context*) override { ++frees; }
  int model_ftype(whisper_context*) override { return 1; }
  bool vad_model_loads(const char*) override {
    ++vad_probes;
    return vad_loads;
  }
  // Asks the real library, which needs no model for this, so accepted and rejected codes are
  // whisper.cpp's own.
  int lang_id(const char* code) override { return whisper_lang_id(code); }
  // A run goes in a fixed order: record the input, report progress, ask once about aborting,
  // reveal the segments, return the status. A test can therefore see progress from a run that is
  // then aborted, but no segments.
  int full(whisper_context* context, const whisper_full_params& p, const float* s, int n) override {
    ++runs;
    params = p;
    language = p.language ? p.language : "";
    prompt = p.initial_prompt ? std::optional<std::string>(p.initial_prompt) : std::nullopt;
    vad_path = p.vad_model_path ? std::optional<std::string>(p.vad_model_path) : std::nullopt;
    samples = s;
    n_samples = n;
    // The fake outlives single runs, so the count starts again from zero; otherwise an aborted run
    // would still show the segments of the one before.
    visible_ = 0;
    for (int percent : progress_percents) {
      if (p.progress_callback) p.progress_callback(context, nullptr, percent, p.progress_callback_user_data);
    }
    // The non-zero code is returned whatever status was scripted, and before any segment becomes
    // visible.
    if (p.abort_callback && p.abort_callback(p.abort_callback_user_data)) return -6;
    // Segments appear two at a time, as whisper.cpp reports them per window.
    while (visible_ < static_cast<int>(segments.size())) {
      int before = visible_;
      // The count is raised before the callback, because the receiver reads the new segments back
      // through n_segments. The callback gets the number added, not the total: three segments are
      // reported as 2 and then 1.
      visible_ = std::min<int>(visible_ + 2, static_cast<int>(segments.size()));
      if (p.new_segment_callback) p.new_segment_callback(context, nullptr, visible_ - before, p.new_segment_callback_user_data);
    }
    return status;
  }
  int n_segments(whisper_context*) override { return visible_; }
  // Uses at(), so an index past the script throws instead of reading stray memory.
  const char* segment_text(whisper_context*, int i) override { return segments.at(i).text; }
  std::int64_t segment_t0(whisper_context*, int i) override { return segments.at(i).t0; }
  std::int64_t segment_t1(whisper_context*, int i) override { return segments.at(i).t1; }

 private:
  int token_ = 0;
  int visible_ = 0;
};

class EngineSeam : public testing::Test {
 protected:
  // One test writes a voice activity model file while another expects voice activity to be off, so
  // the setup is repeated per test to keep them independent of order.
  void SetUp() override { whisper_test::reset_models_dir(); }

  // Writes a placeholder model file, which check_model_file accepts unread. The check is an EXPECT
  // because ASSERT macros need a function returning void.
  Transcriber load(std::optional<std::string> language = std::nullopt) {
    std::ofstream(model_, std::ios::binary) << "model";
    auto transcriber = Transcriber::create(model_, std::move(language), fake_);
    EXPECT_TRUE(transcriber);
    return std::move(*transcriber);
  }
  static TranscriptionRequest request(std::optional<std::string> language = std::nullopt) {
    TranscriptionRequest out;
    // 1600 samples are 0.1 s at whisper's 16 kHz. Silence is enough, since the answers come from
    // the script.
    out.audio.samples = std::vector<float>(1600, 0.0f);
    out.language = std::move(language);
    return out;
  }

  // Shared with the transcribers, so a test can change the script between runs and still read the
  // counters after a transcriber is gone.
  std::shared_ptr<FakeWhisper> fake_ = std::make_shared<FakeWhisper>();
  std::filesystem::path model_ = test_support::test_root() / "fake-model.bin";
};

TEST_F(EngineSeam, ContextAndRunParametersAreTheEnginesNotTheLibraryDefaults) {
  {
    Transcriber transcriber = load("de");
    ASSERT_TRUE(fake_->context_params);
    EXPECT_TRUE(fake_->context_params->use_gpu);
    EXPECT_FALSE(fake_->context_params->flash_attn);
    EXPECT_EQ(fake_->context_params->gpu_device, 0);
    EXPECT_FALSE(fake_->context_params->dtw_token_timestamps);
    EXPECT_EQ(fake_->context_params->dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(fake_->context_params->dtw_mem_size, 128u * 1024 * 1024);

    TranscriptionRequest req = request();
    // Taken before the run, so that the comparison below would notice a copied buffer.
    const float* data = req.audio.samples.data();
    ASSERT_TRUE(transcriber.run_with_language(req.audio.samples, std::nullopt));
    EXPECT_EQ(fake_->samples, data);  // handed over without a copy
    EXPECT_EQ(fake_->n_samples, 1600);
    const whisper_full_params& p = *fake_->params;
    EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(p.greedy.best_of, 1);
    EXPECT_EQ(fake_->language, "auto");  // the configured "de" is not consulted
    EXPECT_FALSE(fake_->prompt);
    EXPECT_TRUE(p.suppress_nst);
    EXPECT_FALSE(p.print_progress);
    EXPECT_FALSE(p.print_realtime);
    EXPECT_FALSE(p.print_timestamps);
    EXPECT_FALSE(p.vad);
    EXPECT_FALSE(fake_->vad_path);
    // No hooks were set, so the library is given no callbacks at all.
    EXPECT_EQ(p.abort_callback, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.new_segment_callback, nullptr);
    // Everything else stays at whisper.cpp's greedy defaults.
    whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // Compared with values fetched from the linked library rather than literals, so a change of
    // its defaults does not break the test.
    EXPECT_EQ(p.n_threads, defaults.n_threads);
    EXPECT_EQ(p.no_timestamps, defaults.no_timestamps);
    EXPECT_EQ(p.temperature_inc, defaults.temperature_inc);
    EXPECT_EQ(p.no_context, defaults.no_context);
  }
  // load() moves the transcriber out of its result, so a count of exactly one also shows that the
  // moved-from object freed nothing.
  EXPECT_EQ(fake_->frees, 1);  // the context goes with its transcriber
}

TEST_F(EngineSeam, LanguageAndBiasTermsReachTheRun) {
  Transcriber transcriber = load();
  struct Case {
    std::optional<std::string> requested;
    std::string passed;
  };
  // A region after "-" or "_" is cut off and case is folded, so "en-US" and "EN" both arrive as
  // "en". A missing or empty language means detection, "auto".
  for (const Case& c : {Case{std::nullopt, "auto"}, Case{"de", "de"}, Case{"en-US", "en"}, Case{"pt_BR", "pt"},
                        Case{"auto", "auto"}, Case{"", "auto"}, Case{"EN", "en"}}) {
    ASSERT_TRUE(transcriber.transcribe(request(c.requested))) << c.passed;
    EXPECT_EQ(fake_->language, c.passed);
  }
  auto unknown = transcriber.transcribe(request("zz-ZZ"));
  ASSERT_FALSE(unknown);
  // The message quotes the code as requested, not the shortened "zz".
  EXPECT_EQ(unknown.error().to_string(), "unsupported language: zz-ZZ");

  transcriber.set_bias_terms({"Tallowmere", "PipeWire"});
  ASSERT_TRUE(transcriber.transcribe(request()));
  EXPECT_EQ(fake_->prompt, "Tallowmere, PipeWire");
  // Terms stay in force until replaced. An empty list has to give a null prompt, not an empty
  // string.
  transcriber.set_bias_terms({});
  ASSERT_TRUE(transcriber.transcribe(request()));
  EXPECT_FALSE(fake_->prompt);
}

TEST_F(EngineSeam, VoiceActivityParametersWhenTheModelFileIsPresent) {
  Transcriber transcriber = load();
  // Written after load(), so the engine has to look for the file later than its own creation.
  std::ofstream(transcribe::download::vad_model_path(), std::ios::binary) << "vad";
  ASSERT_TRUE(transcriber.transcribe(request()));
  // Refers to the fake's record, which the next run overwrites, so these checks come before it.
  const whisper_full_params& p = *fake_->params;
  EXPECT_TRUE(p.vad);
  EXPECT_EQ(fake_->vad_path, transcribe::download::vad_model_path().string());
  EXPECT_FLOAT_EQ(p.vad_params.threshold, 0.5f);
  EXPECT_EQ(p.vad_params.min_speech_duration_ms, 250);
  EXPECT_EQ(p.vad_params.min_silence_duration_ms, 100);
  // FLT_MAX leaves the length of a speech stretch unlimited.
  EXPECT_EQ(p.vad_params.max_speech_duration_s, FLT_MAX);
  EXPECT_EQ(p.vad_params.speech_pad_ms, 30);
  EXPECT_FLOAT_EQ(p.vad_params.samples_overlap, 0.1f);

  // Once whisper.cpp holds the model, it is not checked again.
  ASSERT_TRUE(transcriber.transcribe(request()));
  EXPECT_EQ(fake_->vad_probes, 1);

  // A file that does not load is left out instead of failing every run.
  Transcriber other = load();
  // The successful probe belongs to the first transcriber. If it were shared, this one would skip
  // the check and run with voice activity on.
  fake_->vad_loads = false;
  ASSERT_TRUE(other.transcribe(request()));
  EXPECT_FALSE(fake_->params->vad);
  EXPECT_FALSE(fake_->vad_path);
}

TEST_F(EngineSeam, ProgressIsClampedToAFraction) {
  Transcriber transcriber = load();
  std::vector<float> seen;
  transcriber.set_hooks({nullptr, [&](float p) { seen.push_back(p); }, nullptr});
  // Percentages are divided by 100 and held within 0 to 1: 150 gives 1, -5 gives 0 and 37 gives
  // 0.37. Values that go backwards are still passed on, hence five calls.
  fake_->progress_percents = {150, -5, 37, 0, 100};
  ASSERT_TRUE(transcriber.transcribe(request()));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], 1.0f);
  EXPECT_EQ(seen[1], 0.0f);
  EXPECT_FLOAT_EQ(seen[2], 0.37f);
  EXPECT_EQ(seen[3], 0.0f);
  EXPECT_EQ(seen[4], 1.0f);
}

TEST_F(EngineSeam, SegmentsAreTrimmedTimedAndJoined) {
  Transcriber transcriber = load();
  std::vector<std::string> live;
  transcriber.set_hooks({nullptr, nullptr, [&](const std::string& text) { live.push_back(text); }});
  transcriber.set_observers_muted(true);  // the hooks keep running
  fake_->segments = {
      {"  Hello there. ", -3, 152},
      {" \t\n ", 152, 200},
      {"General\xff\xfe", 200, 250},  // not UTF-8: left out of the result
      {"\nHow are you?  ", 152, 398},
  };
  auto result = transcriber.transcribe(request());
  ASSERT_TRUE(result) << result.error().to_string();
  // The dropped segments leave no extra space behind; the two kept texts are joined by a single
  // one.
  EXPECT_EQ(result->text, "Hello there. How are you?");
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_EQ(result->segments[0].text, "Hello there.");
  // The scripted start of -3 is raised to 0, as the result's times are unsigned.
  EXPECT_EQ(result->segments[0].start_ms, 0u);
  EXPECT_EQ(result->segments[0].end_ms, 1520u);
  // The second result is the fourth scripted segment and keeps its own start, 152 units or 1520
  // ms.
  EXPECT_EQ(result->segments[1].start_ms, 1520u);
  EXPECT_EQ(result->segments[1].end_ms, 3980u);
  // The live hook sees every non-blank new segment, read back from the state.
  EXPECT_EQ(live, (std::vector<std::string>{"Hello there.", "General\xff\xfe", "How are you?"}));
}

TEST_F(EngineSeam, UnicodeWhiteSpaceIsTrimmedToo) {
  Transcriber transcriber = load();
  std::vector<std::string> live;
  transcriber.set_hooks({nullptr, nullptr, [&](const std::string& text) { live.push_back(text); }});
  fake_->segments = {
      {"\u3000\u3000", 0, 50},                       // ideographic spaces only: blank
      {"\u00a0Guten Tag.\u2009", 50, 120},            // no-break space and thin space around words
      {" \u00a0\u205f\n", 120, 130},                  // blank
      {"\u3000\u3053\u3093\u306b\u3061\u306f\u3000", 130, 200},  // Japanese between ideographic spaces
  };
  // Trimming has to work on whole characters: in UTF-8 the ideographic space and the hiragana
  // beside it begin with the same byte, E3, so stripping single bytes would damage the word.
  auto result = transcriber.transcribe(request());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "Guten Tag. \u3053\u3093\u306b\u3061\u306f");
  ASSERT_EQ(result->segments.size(), 2u);
  EXPECT_EQ(result->segments[0].text, "Guten Tag.");
  EXPECT_EQ(result->segments[0].start_ms, 500u);
  EXPECT_EQ(result->segments[1].text, "\u3053\u3093\u306b\u3061\u306f");
  EXPECT_EQ(live, (std::vector<std::string>{"Guten Tag.", "\u3053\u3093\u306b\u3061\u306f"}));
}

TEST_F(EngineSeam, FailuresAndAbortsBecomeContractErrors) {
  Transcriber transcriber = load();
  fake_->status = -7;
  auto failed = transcriber.transcribe(request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "transcription failed: transcription failed: whisper_full returned error code -7");

  // Cleared so that the next outcome comes from the abort alone. The fake then returns -6, which
  // must surface as a cancellation and not as a failure with a code.
  fake_->status = 0;
  transcriber.set_hooks({[] { return true; }, nullptr, nullptr});
  auto aborted = transcriber.transcribe(request());
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), records::TranscribeError::cancelled());

  // A throwing hook never unwinds into the library.
  transcriber.set_hooks({[]() -> bool { throw std::runtime_error("hook"); },
                         [](float) { throw std::runtime_error("hook"); },
                         [](const std::string&) { throw std::runtime_error("hook"); }});
  // One percentage and one segment are needed for the progress and segment hooks to be called; the
  // abort hook is asked in every run.
  fake_->progress_percents = {10};
  fake_->segments = {{"text", 0, 10}};
  auto survived = transcriber.transcribe(request());
  // Success here also shows that an abort hook that throws counts as "do not abort".
  ASSERT_TRUE(survived);
  EXPECT_EQ(survived->text, "text");
}

}  // namespace
