// Every shared record's JSON form against exact strings.
#include <gtest/gtest.h>

#include <limits>

#include "audio/contract.hpp"
#include "common/json.hpp"
#include "records/session.hpp"
#include "records/summary.hpp"
#include "records/transcription.hpp"
#include "records/ui_records.hpp"

namespace json = common::json;
using audio::contract::AudioInput;
using audio::contract::AudioSource;
using audio::contract::CaptureError;
using records::SummaryResult;
using records::SummaryStatus;
using records::TranscribeError;
using records::TranscriptionRequest;

// Goes through the type's own JSON conversion, so comparing exact strings fixes key names, key
// order and how unset values are written.
template <class T>
std::string compact(const T& value) {
  return json::dump_compact(json::Json(value));
}

TEST(AudioRecords, DurationFromSampleCount) {
  // The duration is the sample count divided by 16, rounded down: 15 samples give 0 ms, and 16001
  // still give 1000.
  struct Case {
    std::size_t samples;
    std::uint64_t ms;
  } cases[] = {{16000, 1000}, {24000, 1500}, {15, 0}, {16001, 1000}};
  for (const auto& c : cases) {
    auto input = AudioInput::from_16khz_mono(std::vector<float>(c.samples, 0.0f));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->duration_ms, c.ms);
  }
  // No samples is an error and not a duration of 0, which is why callers must check the result
  // before using it.
  auto empty = AudioInput::from_16khz_mono({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "capture is not active");
}

TEST(AudioRecords, JsonForms) {
  // JSON has no NaN, so it is written as null. Floats take their short form, -0.05 without the
  // digits a widening to double would show, and 1.0 keeps its ".0".
  AudioInput input{{0.5f, -0.05f, std::numeric_limits<float>::quiet_NaN(), 1.0f}, 1};
  EXPECT_EQ(compact(input), R"({"samples":[0.5,-0.05,null,1.0],"durationMs":1})");
  EXPECT_EQ(compact(AudioInput{{}, std::nullopt}), R"({"samples":[],"durationMs":null})");

  // A whole number is accepted where a float is expected, and a missing durationMs reads as unset.
  auto read = json::decode<AudioInput>(*json::parse(R"({"samples":[0.5,1]})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->samples, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_FALSE(read->duration_ms);
  // A record can also be read from an array holding its fields in declaration order.
  auto positional = json::decode<AudioInput>(*json::parse(R"([[0.25],7])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->duration_ms, 7u);
  // Repeated keys are refused while parsing, before any record type is involved.
  EXPECT_FALSE(json::parse(R"({"samples":[1],"samples":[2]})"));
}

TEST(AudioRecords, SourceTextsAndErrors) {
  // The text is what JSON carries and what is read back; the label is for display only.
  struct Case {
    AudioSource source;
    const char* text;
    const char* label;
  } cases[] = {{AudioSource::Mic, "mic", "Mic"}, {AudioSource::System, "system", "System"}, {AudioSource::File, "file", "File"}};
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.source), std::string("\"") + c.text + "\"");
    EXPECT_EQ(audio::contract::display_label(c.source), c.label);
    EXPECT_EQ(*json::decode<AudioSource>(json::Json(c.text)), c.source);
  }
  // Besides the plain string, an object with the variant as its key and null as its value is
  // accepted.
  EXPECT_EQ(*json::decode<AudioSource>(*json::parse(R"({"system":null})")), AudioSource::System);
  // Matching is case-sensitive, so the display label does not pass for the JSON text.
  EXPECT_EQ(json::decode<AudioSource>(json::Json("Mic")).error(),
            "unknown variant `Mic`, expected one of `mic`, `system`, `file`");
  EXPECT_EQ(CaptureError::no_source().to_string(), "no audio input source is available");
  EXPECT_EQ(CaptureError::failed("device lost").to_string(), "capture failed: device lost");
}

TEST(TranscriptionRecords, RequestReading) {
  // The unknown key is ignored, and a null language reads the same as none.
  auto request = json::decode<TranscriptionRequest>(
      *json::parse(R"({"audio":{"samples":[0.1]},"language":null,"source":"file","extra":1})"));
  ASSERT_TRUE(request) << request.error();
  EXPECT_FALSE(request->language);
  EXPECT_EQ(request->source, AudioSource::File);
  // The array form nests: the first element is itself an AudioInput in array form, with its
  // samples and a null duration.
  auto positional = json::decode<TranscriptionRequest>(*json::parse(R"([[[0.1],null],"de","mic"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->language, "de");

  // Empty samples decode without complaint here, as the first row fails only on the missing
  // source; the check for empty audio belongs to from_16khz_mono. The array form must have all
  // three elements, since it has no names to show which one is missing.
  struct Case {
    const char* text;
    const char* error;
  } errors[] = {
      {R"({"audio":{"samples":[]}})", "missing field `source`"},
      {R"({"source":"mic"})", "missing field `audio`"},
      {R"({"audio":{"samples":[]},"source":"microphone"})", "unknown variant `microphone`, expected one of `mic`, `system`, `file`"},
      {R"([[[0.1],null],"de"])", "invalid length 2, expected struct TranscriptionRequest with 3 elements"},
  };
  for (const auto& c : errors) {
    auto r = json::decode<TranscriptionRequest>(*json::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // This error comes from parse itself, so decode is not reached.
  EXPECT_EQ(json::parse(R"({"audio":{"samples":[]},"source":"mic","source":"mic"})").error(), "duplicate field `source`");
}

TEST(TranscriptionRecords, ErrorTextsAndEngineKinds) {
  EXPECT_EQ(TranscribeError::transcription_failed("audio input is empty").to_string(),
            "transcription failed: audio input is empty");
  EXPECT_EQ(TranscribeError::cancelled().to_string(), "cancelled");
  EXPECT_EQ(TranscribeError::engine_not_available("x").to_string(), "engine not available: x");
  EXPECT_EQ(TranscribeError::unsupported_language("xx").to_string(), "unsupported language: xx");
  EXPECT_EQ(to_text(records::EngineKind::Whisper), "whisper");
  EXPECT_EQ(to_text(records::EngineKind::AppleSpeech), "apple_speech");
  EXPECT_EQ(display_label(records::EngineKind::AppleSpeech), "Apple SpeechAnalyzer");
  // Reading accepts only the text that to_text writes, so a capitalised name gives no engine.
  EXPECT_EQ(records::engine_kind_from_text("apple_speech"), records::EngineKind::AppleSpeech);
  EXPECT_FALSE(records::engine_kind_from_text("Whisper"));
}

TEST(TranscriptionRecords, ResultJson) {
  // The values are given by position, so reordering the fields of these records would break or
  // silently change this test. One segment has a confidence and the other a label, which shows
  // both optional fields set and unset.
  records::TranscriptionResult result{
      "hello there",
      {{0, 1200, "hello", AudioSource::Mic, 0.9f, std::nullopt}, {1200, 2000, "there", AudioSource::Mic, std::nullopt, "You"}},
      "en",
      0.75f,
      records::EngineKind::AppleSpeech};
  EXPECT_EQ(compact(result),
            R"({"text":"hello there","segments":[{"startMs":0,"endMs":1200,"text":"hello","source":"mic","confidence":0.9,"speakerLabel":null},)"
            R"({"startMs":1200,"endMs":2000,"text":"there","source":"mic","confidence":null,"speakerLabel":"You"}],)"
            R"("detectedLanguage":"en","detectionConfidence":0.75,"engine":"apple_speech"})");
}

namespace {

// One action item has an owner and the other has none, so both forms go through the session JSON
// and the summary round trip.
SummaryResult rich_summary() {
  return SummaryResult{"Budget review",
                       "We went over the budget.",
                       {{"Budget", "Costs are up."}},
                       {"Cut travel"},
                       {{"Send the sheet", "You"}, {"Book a room", std::nullopt}}};
}

}  // namespace

TEST(SessionRecords, SessionJson) {
  records::Session dictation{"session-1", records::SessionMode::Dictation, records::EngineKind::Whisper,
                                        {AudioSource::Mic}, "2025-03-04T05:06:07.123+00:00"};
  // The remaining optional fields stay unset and must appear as null, as a session never leaves a
  // key out.
  dictation.duration_ms = 1500;
  EXPECT_EQ(compact(dictation),
            R"({"id":"session-1","mode":"dictation","engine":"whisper","sources":["mic"],)"
            R"("createdAt":"2025-03-04T05:06:07.123+00:00","durationMs":1500,"sourcePath":null,"title":null,)"
            R"("summary":null,"summaryStatus":null})");

  records::Session capture{"session-2", records::SessionMode::Capture, records::EngineKind::AppleSpeech,
                                      {AudioSource::Mic, AudioSource::System}, "2025-03-04T05:06:07+00:00"};
  capture.title = "Budget review";
  // The summary is nested as an object, not as a string of JSON, and its status is a separate
  // field beside it.
  capture.summary = rich_summary();
  capture.summary_status = SummaryStatus::Done;
  EXPECT_EQ(compact(capture),
            R"({"id":"session-2","mode":"capture","engine":"apple_speech","sources":["mic","system"],)"
            R"("createdAt":"2025-03-04T05:06:07+00:00","durationMs":null,"sourcePath":null,"title":"Budget review",)"
            R"("summary":{"title":"Budget review","summary":"We went over the budget.","topics":[{"topic":"Budget","notes":"Costs are up."}],)"
            R"("decisions":["Cut travel"],"actionItems":[{"text":"Send the sheet","owner":"You"},{"text":"Book a room","owner":null}]},)"
            R"("summaryStatus":"done"})");
}

TEST(SessionRecords, SegmentJsonAndModes) {
  records::Segment segment{"seg-1", "session-1", AudioSource::System, 10, 20, "hi"};
  EXPECT_EQ(compact(segment),
            R"({"id":"seg-1","sessionId":"session-1","source":"system","startMs":10,"endMs":20,"text":"hi","confidence":null,"speakerLabel":null})");
  // 0.05 has no exact float form, so this checks that the short decimal is written. Only the end
  // of the string is compared, as the rest was covered above.
  segment.confidence = 0.05f;
  segment.speaker_label = "Others";
  EXPECT_NE(compact(segment).find(R"("confidence":0.05,"speakerLabel":"Others")"), std::string::npos);

  using records::SessionMode;
  struct Case {
    SessionMode mode;
    const char* text;
    const char* label;
  } cases[] = {{SessionMode::Dictation, "dictation", "Dictation"},
               {SessionMode::Capture, "capture", "Capture"},
               {SessionMode::FileImport, "file_import", "File Import"}};
  for (const auto& c : cases) {
    EXPECT_EQ(records::to_text(c.mode), c.text);
    EXPECT_EQ(records::display_label(c.mode), c.label);
    EXPECT_EQ(*json::decode<SessionMode>(json::Json(c.text)), c.mode);
  }
  // Neither a camel-case spelling nor the display label is read as a mode; the stored form is
  // "file_import".
  for (const char* refused : {"fileImport", "File Import"}) EXPECT_FALSE(json::decode<SessionMode>(json::Json(refused)));
}

TEST(SummaryRecords, WritingAndReading) {
  // Empty lists are written as [] and not left out, which the reader depends on, because it
  // refuses a summary with a list missing.
  SummaryResult empty{"T", "S"};
  EXPECT_EQ(compact(empty), R"({"title":"T","summary":"S","topics":[],"decisions":[],"actionItems":[]})");
  EXPECT_EQ(*records::parse_summary(compact(empty)), empty);
  EXPECT_EQ(*records::parse_summary(compact(rich_summary())), rich_summary());
  // The pretty form indents by two spaces, puts each key on its own line and still writes the
  // unset owner as null.
  EXPECT_EQ(json::dump_pretty(json::Json(records::ActionItem{"x", std::nullopt})),
            "{\n  \"text\": \"x\",\n  \"owner\": null\n}");

  // The owner is the one part that may be absent here, and the extra `language` key is ignored.
  auto only_text = records::parse_summary(
      R"({"title":"T","summary":"S","topics":[],"decisions":[],"actionItems":[{"text":"x"}],"language":"en"})");
  ASSERT_TRUE(only_text) << only_text.error();
  EXPECT_FALSE(only_text->action_items[0].owner);
  // Refused in turn: a missing actionItems list, a topic without notes, and a number as the title,
  // which is not turned into text.
  EXPECT_FALSE(records::parse_summary(R"({"title":"T","summary":"S","topics":[],"decisions":[]})"));
  EXPECT_FALSE(records::parse_summary(R"({"title":"T","summary":"S","topics":[{"topic":"a"}],"decisions":[],"actionItems":[]})"));
  EXPECT_FALSE(records::parse_summary(R"({"title":1,"summary":"S","topics":[],"decisions":[],"actionItems":[]} )"));

  // The statuses are listed by hand, so a new one is only checked once it is added here.
  for (auto status : {SummaryStatus::Pending, SummaryStatus::Running, SummaryStatus::Done, SummaryStatus::Failed,
                      SummaryStatus::Unavailable}) {
    EXPECT_EQ(records::summary_status_from_text(records::to_text(status)), status);
  }
  EXPECT_EQ(compact(SummaryStatus::Unavailable), "\"unavailable\"");
  EXPECT_FALSE(records::summary_status_from_text("Done"));
}

TEST(UiRecords, JsonForms) {
  EXPECT_EQ(compact(records::ModelStatus{"tiny", true}), R"({"model":"tiny","isDownloaded":true})");
  // Unlike a session, this event leaves unset fields out: there is no title, summary or error key
  // until one has a value.
  EXPECT_EQ(compact(records::SummaryEvent{"session-1", "running"}), R"({"sessionId":"session-1","status":"running"})");
  records::SummaryEvent failed{"session-1", "failed"};
  failed.error = "no model";
  EXPECT_EQ(compact(failed), R"({"sessionId":"session-1","status":"failed","error":"no model"})");
  records::SummaryEvent done{"session-1", "done", "T", SummaryResult{"T", "S"}};
  EXPECT_EQ(compact(done),
            R"({"sessionId":"session-1","status":"done","title":"T","summary":{"title":"T","summary":"S","topics":[],"decisions":[],"actionItems":[]}})");
  // An unset level is written as null and its key stays.
  EXPECT_EQ(compact(records::CaptureLevels{0.25f, std::nullopt}), R"({"mic":0.25,"system":null})");
  // Infinity becomes null as well, so whoever reads the JSON cannot tell it from a level that was
  // never set.
  EXPECT_EQ(compact(records::CaptureLevels{std::numeric_limits<float>::infinity(), 0.1f}), R"({"mic":null,"system":0.1})");
  EXPECT_EQ(compact(records::TranscriptionEngineStatus{"apple_speech", "Apple SpeechAnalyzer", true}),
            R"({"id":"apple_speech","label":"Apple SpeechAnalyzer","isAvailable":true,"unavailableReason":null})");
}
