// The speech program's answers on the test recordings, pinned byte for byte: the
// recordings one by one, and a long stream of them (over 100 s, so it runs through
// several 15 s reading chunks and utterance cuts of every kind) must give exactly the
// lines that the program gave when it still read the whole file before recognising.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "speech_fixtures.hpp"

namespace {

// Nine rounds of the three recordings, with no gap, a quarter second or a second of
// silence after each one in turn.
std::vector<float> long_stream() {
  using speech_test::recording_samples;
  const std::vector<std::vector<float>> parts{recording_samples("goforward"), recording_samples("numbers"),
                                              recording_samples("something")};
  const std::size_t gaps[] = {0, 4000, 16000};
  std::vector<float> samples;
  std::size_t turn = 0;
  for (int round = 0; round < 9; ++round) {
    for (const auto& part : parts) {
      samples.insert(samples.end(), part.begin(), part.end());
      samples.insert(samples.end(), gaps[turn++ % 3], 0.0f);
    }
  }
  return samples;
}

}  // namespace

TEST(SpeechAnswers, TheTestRecordingsGiveThePinnedLines) {
  struct Case {
    std::string name;
    std::vector<float> samples;
  };
  const std::vector<Case> cases{{"goforward", speech_test::recording_samples("goforward")},
                                {"numbers", speech_test::recording_samples("numbers")},
                                {"something", speech_test::recording_samples("something")},
                                {"long", long_stream()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = speech_test::write_f32("answers-" + c.name + ".f32", c.samples);
    auto expected = common::files::read_all(test_support::test_source_dir() / "fixtures" / "speech" / (c.name + ".jsonl"));
    ASSERT_TRUE(expected) << expected.error();
    auto out = speech_test::run_program({"transcribe", input.string()});
    EXPECT_EQ(out.status.code, 0);
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_EQ(out.stdout_text, *expected);
  }
}
