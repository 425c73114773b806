// The Whisper engine on generated model files and the linked whisper.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/log_capture.hpp"
#include "transcribe/download.hpp"
#include "transcribe/engine.hpp"
#include "whisper_fixtures.hpp"

using records::TranscriptionRequest;
using transcribe::engine::Transcriber;
using transcribe::engine::TranscriptionHooks;
using namespace whisper_test;

namespace {

// Each test loads a generated model through load() and runs request() audio through it. The
// scripted model says kScript for any audio, so the exact text can be compared whatever the
// samples hold.
class WhisperEngine : public testing::Test {
 protected:
  // Tests that write to vad_model_path() do not create its folder themselves; they rely on this to
  // make it. It also keeps model files from one test out of the next.
  void SetUp() override { reset_models_dir(); }

  // Throws instead of asserting because gtest's ASSERT macros need a function that returns void.
  // gtest reports the exception as a failure of the calling test.
  static Transcriber load(const std::filesystem::path& path = scripted_model()) {
    auto transcriber = Transcriber::create(path, std::nullopt);
    if (!transcriber) throw std::runtime_error(transcriber.error().to_string());
    return std::move(*transcriber);
  }

  static TranscriptionRequest request(double seconds, std::optional<std::string> language = std::nullopt) {
    TranscriptionRequest out;
    // At 16 kHz, 5.0 seconds gives 80000 samples.
    out.audio.samples = tone(seconds);
    out.language = std::move(language);
    // Set so that the first test can check that the source of the request reaches the segments.
    out.source = audio::contract::AudioSource::System;
    return out;
  }
};

TEST_F(WhisperEngine, ScriptedModelGivesItsSentenceAsTextAndSegments) {
  Transcriber transcriber = load();
  EXPECT_EQ(transcriber.engine_kind(), records::EngineKind::Whisper);
  EXPECT_TRUE(transcriber.is_available());

  // No language means detection; a region is reduced to the base code.
  for (std::optional<std::string> language : {std::optional<std::string>{}, std::optional<std::string>{"en-US"}}) {
    auto result = transcriber.transcribe(request(5.0, language));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, kScript);
    ASSERT_EQ(result->segments.size(), 1u);
    const auto& segment = result->segments[0];
    EXPECT_EQ(segment.text, kScript);
    EXPECT_LT(segment.start_ms, segment.end_ms);
    // The audio is 5 s long, so 4000 shows that the end time comes from the model and not from the
    // length of the input.
    EXPECT_EQ(segment.end_ms, 4000u);  // the model's closing timestamp
    EXPECT_EQ(segment.source, audio::contract::AudioSource::System);
    EXPECT_FALSE(segment.confidence);
    EXPECT_FALSE(segment.speaker_label);
    EXPECT_EQ(result->engine, records::EngineKind::Whisper);
    EXPECT_FALSE(result->detected_language);
  }
}

TEST_F(WhisperEngine, VoiceActivityRunsWhenItsModelIsPresent) {
  Transcriber transcriber = load();

  // A model that never hears speech leaves nothing to transcribe.
  install_vad("vad-silent.bin");
  // The engine was loaded before the voice-activity file existed, so this passes only if the file
  // is picked up after create(). Silence is a success with empty text and no segments, not an
  // error.
  auto silent = transcriber.transcribe(request(5.0));
  ASSERT_TRUE(silent) << silent.error().to_string();
  EXPECT_EQ(silent->text, "");
  EXPECT_TRUE(silent->segments.empty());

  // One that hears speech everywhere passes the audio through, remapping times
  // to the original audio.
  Transcriber fresh = load();
  // Overwrites the silent model at the same path; the engine above has already run with that one,
  // so a fresh engine is used here.
  install_vad("vad-speech.bin");
  auto speech = fresh.transcribe(request(5.0));
  ASSERT_TRUE(speech) << speech.error().to_string();
  EXPECT_EQ(speech->text, kScript);
  ASSERT_EQ(speech->segments.size(), 1u);
  // The audio ends at 5000 ms; the bound leaves 100 ms of slack for the remapping.
  EXPECT_LE(speech->segments[0].end_ms, 5100u);
}

TEST_F(WhisperEngine, UnloadableVoiceActivityModelIsSkippedWithAWarning) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the engine can look at it.
  std::ofstream(transcribe::download::vad_model_path(), std::ios::binary) << "not a model at all";
  // Capturing starts before load(), so the warning counts whether it is logged at load or during
  // the run.
  test_support::LogCapture logs;
  Transcriber transcriber = load();
  auto result = transcriber.transcribe(request(3.0));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, kScript);
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned |= line.level == common::log::Level::Warn && line.message.find("voice-activity model") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// Voice-activity files that keep the magic but that whisper.cpp would abort on, read out
// of bounds with or load half of: the run goes on without voice-activity detection.
TEST_F(WhisperEngine, MalformedVoiceActivityModelsAreSkipped) {
  const std::string good = *common::files::read_all(model_file("vad-speech.bin"));
  std::string layers = good;
  const std::int32_t two = 2;
  // The sum is 38, which is not a multiple of 4, so the value is copied in as bytes and not
  // written through an int32 pointer.
  std::memcpy(layers.data() + 4 + 4 + 10 + 3 * 4 + 2 * 4, &two, sizeof two);  // after "silero-16k", version, window, context
  // "lmgg" is the ggml magic as its bytes lie in a little-endian file. The noise after it is
  // computed from the index, so each run tests the same bytes.
  std::string noise = "lmgg";
  for (int i = 0; noise.size() < 100'000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : {Case{"magic then noise", noise}, Case{"two encoder layers", layers},
                        Case{"truncated inside its tensors", good.substr(0, good.size() - 100)}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(common::files::write_atomically(transcribe::download::vad_model_path(), c.bytes));
    test_support::LogCapture logs;
    // A new engine for each case, so that nothing kept from the previous file can hide how this
    // one is handled.
    Transcriber transcriber = load();
    auto result = transcriber.transcribe(request(2.0, "en"));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, kScript);
    bool warned = false;
    for (const auto& line : logs.lines()) {
      warned |= line.level == common::log::Level::Warn && line.message.find("voice-activity model") != std::string::npos;
    }
    EXPECT_TRUE(warned);
  }
}

TEST_F(WhisperEngine, HooksSeeProgressAndSegmentsAndAbortCancels) {
  Transcriber transcriber = load();
  std::vector<float> progress;
  std::vector<std::string> segments;
  // The hooks are given in the order abort, progress, segment, and a null one is left out. The
  // lambdas hold references to the local vectors, so the vectors must live as long as a run can
  // call them.
  transcriber.set_hooks({nullptr, [&](float p) { progress.push_back(p); },
                         [&](const std::string& text) { segments.push_back(text); }});
  transcriber.set_observers_muted(true);  // changes nothing for this engine
  auto result = transcriber.transcribe(request(5.0));
  ASSERT_TRUE(result) << result.error().to_string();
  // Comparing whole vectors also checks the number of calls: the one segment is reported exactly
  // once.
  EXPECT_EQ(segments, std::vector<std::string>{kScript});
  ASSERT_FALSE(progress.empty());
  for (float p : progress) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }

  int polls = 0;
  // Returns true from the first poll on, so the run is cancelled as soon as it asks. How often it
  // asks after that is left open, hence the lower bound on polls below.
  transcriber.set_hooks({[&] { return ++polls >= 1; }, nullptr, nullptr});
  auto aborted = transcriber.transcribe(request(5.0));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().to_string(), "cancelled");
  EXPECT_GE(polls, 1);

  // Cleared hooks: the next run is a plain one again.
  transcriber.set_hooks({});
  // Runs on the engine that was just aborted, so it also shows that a cancelled run leaves the
  // engine usable.
  auto again = transcriber.transcribe(request(2.0));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->text, kScript);
}

TEST_F(WhisperEngine, RequestErrorsHaveTheirTexts) {
  Transcriber transcriber = load();
  TranscriptionRequest empty;
  EXPECT_EQ(transcriber.transcribe(empty).error().to_string(), "transcription failed: audio input is empty");
  EXPECT_EQ(transcriber.transcribe(request(1.0, "xx")).error().to_string(), "unsupported language: xx");
  // The message repeats the language as requested, with its region, and not the reduced base code.
  EXPECT_EQ(transcriber.transcribe(request(1.0, "klingon-KL")).error().to_string(),
            "unsupported language: klingon-KL");
}

TEST_F(WhisperEngine, ModelFilesThatCannotBeUsedAreRefusedAtLoad) {
  auto root = test_support::test_root();
  // The folder is missing as well as the file, and the error names the full path.
  auto missing = Transcriber::create(root / "nowhere" / "ggml-base.bin", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "model file not found at " + (root / "nowhere" / "ggml-base.bin").string());

  auto garbage_path = root / "garbage.bin";
  // 4096 equal bytes that do not begin with the ggml magic.
  std::ofstream(garbage_path, std::ios::binary) << std::string(4096, '\x5a');
  auto garbage = Transcriber::create(garbage_path, std::nullopt);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, transcribe::engine::TranscribeError::Kind::ContextFailed);
  EXPECT_TRUE(garbage.error().to_string().starts_with("whisper context error: ")) << garbage.error().to_string();

  // All-f32 files load in whisper.cpp but abort the process in a run.
  auto f32 = Transcriber::create(model_file("scripted-f32.bin"), std::nullopt);
  ASSERT_FALSE(f32);
  EXPECT_TRUE(f32.error().to_string().starts_with("whisper context error: ")) << f32.error().to_string();
}

// Every case below either aborts whisper.cpp's loader or a later run, reads past what
// it allocated, or loads with weights missing: none may reach it.
TEST_F(WhisperEngine, MalformedModelFilesNeverReachWhisperCpp) {
  const std::string good = scripted_bytes();
  // Works on a fresh copy of the good file, so each case differs from a loadable model in one
  // value only. Header values are 4 bytes each after the 4-byte magic, so value k lies at 4 + k *
  // 4: the mel bands, value 9, are at offset 40.
  auto patched = [&](std::size_t offset, std::int32_t value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
  };
  // The end of the vocabulary, where the first tensor header starts.
  std::size_t vocabulary_end = 4 + 11 * 4 + 8 + 80 * 201 * 4;
  std::int32_t n_tokens = 0;
  // The sum above is 64376: magic, 11 header values, the two filter dimensions and 80 x 201
  // floats. The token count is stored there.
  std::memcpy(&n_tokens, good.data() + vocabulary_end, 4);
  vocabulary_end += 4;
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t length = 0;
    std::memcpy(&length, good.data() + vocabulary_end, 4);
    // Each token is a 4-byte length followed by that many bytes, so a 5-byte token moves the
    // offset by 9.
    vocabulary_end += 4 + length;
  }
  std::string noise = "lmgg";
  // The product stays within int: the last i is 199999, giving about 1.58 billion. Beyond an i of
  // about 271000 it would overflow.
  for (int i = 0; noise.size() < 200'004; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;  // what follows "not a usable Whisper model: "; a prefix when it ends in "..."
  };
  // The cases follow the file from front to back: magic, header values, then tensors. A tensor
  // header begins with three 4-byte fields, the number of dimensions, the name length and the
  // type. That is why the last case patches vocabulary_end + 8, why 7 extra bytes end inside a
  // header, and why 100 zero bytes read as a tensor with 0 dimensions.
  const std::vector<Case> cases = {
      {"empty", "", "bad magic: not a ggml file"},
      {"an HTML page", "<!DOCTYPE html><html><body>Not here</body></html>", "bad magic: not a ggml file"},
      {"magic then noise", noise, "unsupported vocabulary size ..."},
      {"weight type 5", with_ftype(good, 5), "unsupported weight type 5"},
      {"weight type 4", with_ftype(good, 4), "unsupported weight type 4"},
      {"weight type -1", with_ftype(good, -1), "unsupported weight type -1"},
      {"a later quantization version", with_ftype(good, 3001), "unsupported weight type 3001"},
      {"weight type 0", with_ftype(good, 0), "weights in 32-bit floats (type 0) are not supported"},
      {"a tiny vocabulary", patched(4, 1000), "unsupported vocabulary size 1000"},
      {"81 mel bands", patched(4 + 9 * 4, 81), "unsupported number of mel bands 81"},
      {"widths that differ", patched(4 + 2 * 4, 65), "encoder width 65 differs from decoder width 64"},
      {"heads that do not divide", patched(4 + 3 * 4, 3), "3 attention heads do not divide the width 64"},
      {"more layers than tensors", patched(4 + 4 * 4, 2), "the file ends before tensor encoder.blocks.1...."},
      {"no tensors", good.substr(0, vocabulary_end), "the file ends before tensor ..."},
      {"truncated inside a tensor", good.substr(0, good.size() - 1000), "the file ends inside tensor ..."},
      {"trailing bytes", good + std::string(7, '\x01'), "the file ends inside a tensor header"},
      {"a trailing zero header", good + std::string(100, '\0'), "a tensor has 0 dimensions"},
      {"a tensor of another type", patched(vocabulary_end + 8, 1), "tensor encoder.positional_embedding has type 1, not 0"},
  };
  const auto path = test_support::test_root() / "malformed.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(common::files::write_atomically(path, c.bytes));
    auto loaded = Transcriber::create(path, std::nullopt);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, transcribe::engine::TranscribeError::Kind::ContextFailed);
    const std::string text = loaded.error().to_string();
    const std::string expected = "whisper context error: not a usable Whisper model: " + c.reason;
    if (expected.ends_with("...")) {
      // Only the last three dots are the marker. "encoder.blocks.1...." is therefore compared as
      // "encoder.blocks.1.", with the dot that belongs to the tensor name, and any tensor of that
      // block matches.
      EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
  }
  // The unspoilt file still loads.
  ASSERT_TRUE(common::files::write_atomically(path, good));
  // Shows that the refusals above come from the changes made to the bytes and not from the base
  // file or the path.
  EXPECT_TRUE(Transcriber::create(path, std::nullopt));
}

// The check knows the block layout of quantized weights: a q8_0 file, as whisper.cpp's
// quantizer writes it, loads and says its script.
TEST_F(WhisperEngine, QuantizedModelPassesTheCheckAndRuns) {
  Transcriber transcriber = load(model_file("scripted-q8.bin"));
  auto result = transcriber.transcribe(request(2.0, "en"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, kScript);
}

TEST_F(WhisperEngine, ConfiguredLanguageIsKeptButTheRequestDecides) {
  // The second argument is the configured language, which the other tests leave unset.
  auto transcriber = Transcriber::create(scripted_model(), "de");
  ASSERT_TRUE(transcriber);
  EXPECT_EQ(transcriber->configured_language(), "de");
  auto result = transcriber->transcribe(request(2.0, "en"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, kScript);
}

}  // namespace
