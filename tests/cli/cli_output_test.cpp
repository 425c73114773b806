// The printers of the command-line program.
#include <gtest/gtest.h>

#include <sstream>

#include "output.hpp"

using cli::output::StatusOutput;

// A row is four columns parted by tabs: id, start time, mode and duration. One session is reused
// and just its duration changes from case to case, so a mismatch in the loop points at the
// duration column.
TEST(CliOutput, SessionRows) {
  records::Session session{"session-1", records::SessionMode::FileImport, records::EngineKind::AppleSpeech,
                                      {}, "2025-03-04T05:06:07+00:00"};
  // Minutes do not roll over into hours: 3,723,000 ms is 3,723 s, or 62 minutes and 3 seconds.
  // Part seconds are cut off, not rounded, so 59,999 ms stays 0:59. A zero duration is a real
  // value and differs from a missing one, shown as a dash.
  struct Case {
    std::optional<std::uint64_t> ms;
    const char* shown;
  } cases[] = {{3'723'000, "62:03"}, {59'999, "0:59"}, {0, "0:00"}, {std::nullopt, "-"}};
  for (const auto& c : cases) {
    session.duration_ms = c.ms;
    EXPECT_EQ(cli::output::format_session_row(session),
              std::string("session-1\t2025-03-04T05:06:07+00:00\tFileImport\t") + c.shown);
  }
  // The tabs on both sides of the label pin the whole mode column, so a longer label that merely
  // contains the word would fail.
  session.mode = records::SessionMode::Capture;
  EXPECT_NE(cli::output::format_session_row(session).find("\tCapture\t"), std::string::npos);
}

// A section without entries loses its heading too, so a bare summary ends after its overview. An
// action item's owner goes in brackets before the text, and a missing owner leaves no empty
// brackets.
TEST(CliOutput, Summaries) {
  records::SummaryResult bare{"Title", "Overview."};
  EXPECT_EQ(cli::output::format_summary(bare), "Title\n\nOverview.\n");
  records::SummaryResult rich{"T", "S", {{"Budget", "Up."}}, {"Cut"}, {{"Send", "You"}, {"Book", std::nullopt}}};
  EXPECT_EQ(cli::output::format_summary(rich),
            "T\n\nS\n\nTopics:\n  - Budget: Up.\n\nDecisions:\n  - Cut\n\nAction items:\n  - [You] Send\n  - Book\n");
}

// One status value is edited in steps, and the JSON at the end reflects the edits made before it.
// At first the unset language reads as "auto" and the absent reason as "unknown reason".
TEST(CliOutput, StatusTextAndJson) {
  StatusOutput status{std::nullopt, "apple_speech", "base", std::nullopt,
                      {{"tiny", true}, {"base", false}}, {false, std::nullopt}, "/x/history.db"};
  EXPECT_EQ(cli::output::status_text(status),
            "recording: idle\nengine: apple_speech (model base, language auto)\nmodel tiny: downloaded\n"
            "model base: not downloaded\napple speech: unavailable (unknown reason)\ndatabase: /x/history.db\n");
  status.capture_recording = cli::output::CaptureState{42, "2025-03-04T05:06:07+00:00"};
  status.apple_speech = {true, std::nullopt};
  status.language = "ja";
  auto text = cli::output::status_text(status);
  EXPECT_TRUE(text.starts_with("recording: active (pid 42, started 2025-03-04T05:06:07+00:00)\n"));
  EXPECT_NE(text.find("language ja)"), std::string::npos);
  EXPECT_NE(text.find("apple speech: available\n"), std::string::npos);
  // The whole string is compared, which fixes the key order, the two-space indent and the absence
  // of a final line break. An absent reason is written as null here, where the text form would put
  // words in its place.
  EXPECT_EQ(*cli::output::to_pretty_json(common::json::Json(status)),
            "{\n  \"captureRecording\": {\n    \"pid\": 42,\n    \"startedAt\": \"2025-03-04T05:06:07+00:00\"\n  },\n"
            "  \"engine\": \"apple_speech\",\n  \"model\": \"base\",\n  \"language\": \"ja\",\n  \"models\": [\n"
            "    {\n      \"model\": \"tiny\",\n      \"isDownloaded\": true\n    },\n"
            "    {\n      \"model\": \"base\",\n      \"isDownloaded\": false\n    }\n  ],\n"
            "  \"appleSpeech\": {\n    \"available\": true,\n    \"reason\": null\n  },\n"
            "  \"databasePath\": \"/x/history.db\"\n}");
}

// Standard output carries just the result, so it can be piped. The saved id goes to the error
// stream in text mode and into the record in JSON mode, where the error stream stays empty.
TEST(CliOutput, TranscriptionPrinterStreams) {
  records::TranscriptionResult result{
      "go forward", {{0, 900, "go forward", audio::contract::AudioSource::File}}, "en", 0.5f, records::EngineKind::AppleSpeech};
  records::Session saved{"session-7", records::SessionMode::FileImport, records::EngineKind::AppleSpeech,
                                    {}, "2025-03-04T05:06:07+00:00"};
  // The confidence 0.5 has an exact binary form, so widening it from float adds no stray digits to
  // the expected text.
  const std::string record_with_id =
      "{\n  \"sessionId\": \"session-7\",\n  \"engine\": \"apple_speech\",\n  \"durationMs\": 900,\n"
      "  \"detectedLanguage\": \"en\",\n  \"detectionConfidence\": 0.5,\n  \"text\": \"go forward\",\n"
      "  \"segments\": [\n    {\n      \"startMs\": 0,\n      \"endMs\": 900,\n      \"text\": \"go forward\",\n"
      "      \"source\": \"file\",\n      \"confidence\": null,\n      \"speakerLabel\": null\n    }\n  ]\n}\n";
  struct Case {
    bool with_session;
    bool json;
    std::string out;
    std::string err;
  } cases[] = {
      {true, false, "go forward\n", "saved session: session-7\n"},
      {false, false, "go forward\n", ""},
      {true, true, record_with_id, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.with_session << c.json);
    std::ostringstream out, err;
    auto printed = cli::output::print_transcription(
        result, c.with_session ? std::optional(saved) : std::nullopt, 900, c.json, out, err);
    EXPECT_TRUE(printed);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// Comparing with the formatter's own text shows that the printer adds nothing, not even a line
// break. The empty model list simply yields no model lines.
TEST(CliOutput, StatusPrinterWritesTheText) {
  StatusOutput status{std::nullopt, "apple_speech", "base", std::nullopt, {}, {true, std::nullopt}, "/x/history.db"};
  std::ostringstream out;
  cli::output::print_status_text(status, out);
  EXPECT_EQ(out.str(), cli::output::status_text(status));
}
