// The JSON fixtures the page tests' fake shell answers with, against the forms the core writes and reads:
// a record changed on one side and not in its fixture fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "audio/system.hpp"
#include "common/json.hpp"
#include "history/history_store.hpp"
#include "jobs/job.hpp"
#include "records/session.hpp"
#include "records/summary.hpp"
#include "records/ui_records.hpp"
#include "recovery/recovery_store.hpp"
#include "settings/settings.hpp"
#include "support/test_env.hpp"
#include "transcribe/download.hpp"

namespace json = common::json;
using audio::contract::AudioSource;
using records::Segment;
using records::Session;
using records::SessionMode;
using records::SummaryResult;
using records::SummaryStatus;

namespace {

// Compares JSON files with what the core serialises. One table maps a fixture's name to a function
// that builds the matching record, and a second lists the top-level keys of fixtures checked by
// shape alone. The tests walk these tables, read each named file and compare; the settings are
// also decoded and written again. A last test goes the other way, from the files in the directory
// to the two tables, so a new fixture needs an entry in one of them.
std::filesystem::path contract_dir() { return test_support::test_source_dir() / "fixtures" / "contract"; }

// Failures are recorded without stopping, since gtest's ASSERT macros can't be used in a function
// that returns a value. The caller then gets a null Json, which fails its own comparison as well.
json::Json read_fixture(const std::string& name) {
  // Binary mode hands the bytes to the parser without any newline translation.
  std::ifstream in(contract_dir() / (name + ".json"), std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed) << name << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : json::Json();
}

// Shared by the capture session and the "session-summary-done" event, so a change here touches
// every fixture that holds either. One action item has an owner and one has none, which covers
// both forms of that field.
SummaryResult summary() {
  return {
      .title = "Release planning",
      .summary = "The team agreed on the release date and split the remaining work.",
      .topics = {{.topic = "Release date", .notes = "Friday, after the last review."}},
      .decisions = {"Ship on Friday"},
      .action_items = {{.text = "Write the release notes", .owner = "You"}, {.text = "Check the installer", .owner = std::nullopt}},
  };
}

// The finished case: two sources, a title and a summary, but no source path. The previews, the
// detail and the search result are all built from it, and its id is typed out again in the job and
// summary events below.
Session capture_session() {
  return {
      .id = "session-1734567890123456789",
      .mode = SessionMode::Capture,
      .engine = records::EngineKind::AppleSpeech,
      .sources = {AudioSource::Mic, AudioSource::System},
      .created_at = "2026-12-18T14:03:07.412Z",
      .duration_ms = 754000,
      .source_path = std::nullopt,
      .title = "Release planning",
      .summary = summary(),
      .summary_status = SummaryStatus::Done,
  };
}

// The opposite case to the capture: one source and a source path, but no title or summary, and a
// status still pending.
Session import_session() {
  return {
      .id = "session-1734500000000000000",
      .mode = SessionMode::FileImport,
      .engine = records::EngineKind::Whisper,
      .sources = {AudioSource::File},
      .created_at = "2026-12-17T09:30:00.000Z",
      .duration_ms = 65000,
      .source_path = "/home/user/Recordings/interview.m4a",
      .title = std::nullopt,
      .summary = std::nullopt,
      .summary_status = SummaryStatus::Pending,
  };
}

// Ids are built from the session's, so index 1 of the capture gives
// "session-1734567890123456789-segment-1". Text and speaker are taken by value and moved into the
// record.
Segment segment(const Session& session, int index, AudioSource source, std::uint64_t start, std::uint64_t end,
                std::string text, std::optional<float> confidence, std::optional<std::string> speaker) {
  return {
      .id = session.id + "-segment-" + std::to_string(index),
      .session_id = session.id,
      .source = source,
      .start_ms = start,
      .end_ms = end,
      .text = std::move(text),
      .confidence = confidence,
      .speaker_label = std::move(speaker),
  };
}

// One segment has a confidence and the other has none, so both forms of the field are compared.
// The order matters: the search result takes the element at index 1, and the preview text follows
// the same order.
std::vector<Segment> capture_segments() {
  const auto session = capture_session();
  return {
      segment(session, 0, AudioSource::Mic, 0, 4200, "Let's settle the release date.", 0.92f, "You"),
      segment(session, 1, AudioSource::System, 4300, 9100, "Friday works, after the last review.", std::nullopt, "Others"),
  };
}

// Every fixture file with the core record it must equal.
std::map<std::string, std::function<json::Json()>> core_records() {
  using jobs::JobEvent;
  // The key is the fixture's file name without ".json". The values are functions, so a test that
  // needs just the names builds no records.
  std::map<std::string, std::function<json::Json()>> records;
  records["settings"] = [] {
    // Fields not set here keep what a default-constructed AppSettings holds, and they are part of
    // the comparison as well.
    settings::AppSettings s;
    s.hotkey = "ctrl+alt+space";
    s.language = "fr";
    s.auto_language_detection = false;
    s.secondary_language = "en";
    s.first_launch = false;
    s.history_retention_days = 30;
    s.vocabulary = {{.from = "tallow mere", .to = "Tallowmere"}};
    s.overlay_position = settings::OverlayPosition{.x = 812, .y = 40};
    return json::Json(s);
  };
  records["settings-defaults"] = [] { return json::Json(settings::AppSettings::defaults()); };
  records["model-statuses"] = [] {
    return json::Json(std::vector<records::ModelStatus>{
        {"tiny", true}, {"base", true}, {"small", false}, {"medium", false}});
  };
  // An available engine goes with an empty reason; the next entry has the same engine unavailable,
  // with the reason filled in.
  records["transcription-engines"] = [] {
    return json::Json(std::vector<records::TranscriptionEngineStatus>{
        {.id = "apple_speech", .label = "Apple SpeechAnalyzer", .is_available = true, .unavailable_reason = std::nullopt}});
  };
  records["transcription-engines-unavailable"] = [] {
    return json::Json(std::vector<records::TranscriptionEngineStatus>{{.id = "apple_speech",
                                                              .label = "Apple SpeechAnalyzer",
                                                              .is_available = false,
                                                              .unavailable_reason = "Apple SpeechAnalyzer status is unsupported."}});
  };
  // The first preview is the text of both capture segments joined by a space, with a count of 2 to
  // match. The second shows a session without segments: an empty string and 0.
  records["session-previews"] = [] {
    return json::Json(std::vector<history::SessionPreview>{
        {.session = capture_session(),
         .preview = "Let's settle the release date. Friday works, after the last review.",
         .segment_count = 2},
        {.session = import_session(), .preview = "", .segment_count = 0},
    });
  };
  records["session-detail"] = [] {
    return json::Json(history::SessionDetail{.session = capture_session(), .segments = capture_segments()});
  };
  records["search-results"] = [] {
    // A search hit carries the session without its title, summary and status. They are cleared on
    // a local copy, so the other records keep theirs.
    auto session = capture_session();
    session.source_path = std::nullopt;
    session.title = std::nullopt;
    session.summary = std::nullopt;
    session.summary_status = std::nullopt;
    // This is the second capture segment, and the snippet repeats its text with the matched word
    // marked. Changing that sentence means changing both.
    return json::Json(std::vector<history::SearchResult>{
        {.segment = capture_segments()[1], .session = session, .snippet = "<mark>Friday</mark> works, after the last review."}});
  };
  // The lambdas below capture this by value because they are called after this function has
  // returned; a reference would dangle.
  const std::string job = "job-1734567890123456789";
  // Each job record is wrapped in JobEvent before it is serialised, so the form compared is that
  // of the event and not of the bare struct.
  records["transcription-job-started"] = [job] { return json::Json(JobEvent{jobs::JobStarted{job}}); };
  records["transcription-job-progress"] = [job] {
    return json::Json(JobEvent{jobs::JobProgress{job, 0.35f, "Transcribing microphone"}});
  };
  records["transcription-job-segment"] = [job] {
    return json::Json(JobEvent{jobs::JobSegment{job, "Let's settle the release date."}});
  };
  records["transcription-job-completed"] = [job] {
    return json::Json(JobEvent{jobs::JobCompleted{job, "session-1734567890123456789"}});
  };
  records["transcription-job-cancelled"] = [job] {
    return json::Json(JobEvent{jobs::JobCancelled{job, "Cancelled before transcription"}});
  };
  records["transcription-job-failed"] = [job] {
    return json::Json(JobEvent{jobs::JobFailed{job, "Model not downloaded"}});
  };
  // The numbers agree with each other: 116500000 of 466000000 is exactly 0.25, which a float holds
  // without rounding.
  records["model-download-progress"] = [] {
    return json::Json(transcribe::download::ModelDownloadProgress{
        .model = "ggml-small.bin", .downloaded = 116500000, .total = 466000000, .fraction = 0.25f, .done = false});
  };
  // Here the fraction is a whole number, so the fixture has to write it as the core does, because
  // 1 and 1.0 differ in the text comparison.
  records["model-download-progress-done"] = [] {
    return json::Json(transcribe::download::ModelDownloadProgress{
        .model = "ggml-base.bin", .downloaded = 142000000, .total = 142000000, .fraction = 1.0f, .done = true});
  };
  // Title, summary and error stay unset while running. The next two entries fill in the fields
  // that go with their status, so the three together fix how set and unset fields are written.
  records["session-summary-running"] = [] {
    return json::Json(records::SummaryEvent{.session_id = "session-1734567890123456789", .status = "running"});
  };
  records["session-summary-done"] = [] {
    return json::Json(records::SummaryEvent{.session_id = "session-1734567890123456789",
                                   .status = "done",
                                   .title = "Release planning",
                                   .summary = summary()});
  };
  records["session-summary-unavailable"] = [] {
    return json::Json(records::SummaryEvent{.session_id = "session-1734567890123456789",
                                   .status = "unavailable",
                                   .error = "Apple Intelligence is not available on this device."});
  };
  // One level is present and one is not, which fixes the form of a missing level.
  records["capture-level"] = [] { return json::Json(records::CaptureLevels{.mic = 0.42f, .system = std::nullopt}); };
  records["recoverable-captures"] = [] {
    return json::Json(std::vector<recovery::RecoverableCapture>{{.id = "1734567890123",
                                                                 .mic_started_at = "2026-12-18T14:03:07.412Z",
                                                                 .has_system_audio = true,
                                                                 .duration_ms = 312000}});
  };
  records["system-audio-status"] = [] {
    return json::Json(audio::system::SystemAudioStatus{.available = true, .status = "ready", .reason = std::nullopt});
  };
  return records;
}

// Payloads the core passes through or whose records live in modules still to come: their exact keys.
std::map<std::string, std::vector<std::string>> keyed_only() {
  // The order within each list counts, since the lists are compared as vectors. Values and nested
  // keys are not looked at.
  return {
      {"app-status", {"accessibilityGranted", "modelLoaded", "modelName"}},
      {"dictation-state-recording", {"phase"}},
      {"dictation-state-transcribing", {"phase"}},
      {"dictation-state-idle", {"phase", "text", "outputStatus"}},
      {"dictation-state-error", {"phase", "error"}},
      {"live-subtitle-segment", {"type", "source", "id", "text", "isFinal"}},
      {"live-subtitle-translation", {"type", "source", "id", "text"}},
      {"live-subtitle-status", {"type", "translationStatus"}},
      {"live-subtitle-error", {"type", "message"}},
      {"live-subtitle-ended", {"type"}},
      {"translation-status", {"status", "source", "target"}},
      {"capture-recording-status", {"isRecording", "micStartedAt"}},
      {"capture-start", {"systemAudioActive", "systemAudioError"}},
  };
}

}  // namespace

TEST(ContractFixtures, EqualTheCoreRecordsJsonForms) {
  for (const auto& [name, make] : core_records()) {
    const auto expected = read_fixture(name);
    const auto actual = make();
    // Compact text compares key order and number forms (1 and 1.0) too.
    EXPECT_EQ(json::dump_compact(expected), json::dump_compact(actual))
        << name << ".json differs from the core's form:\n" << json::dump_pretty(actual);
  }
}

// Equality when writing does not show that reading works. Here the fixture is decoded and encoded
// again, so a field that is written but lost in decoding shows up as a difference.
TEST(ContractFixtures, SettingsFixturesReadBackToTheSameRecord) {
  for (const auto* name : {"settings", "settings-defaults"}) {
    auto fixture = read_fixture(name);
    auto record = json::decode<settings::AppSettings>(fixture);
    ASSERT_TRUE(record) << name << ": " << record.error();
    EXPECT_EQ(json::dump_compact(json::Json(*record)), json::dump_compact(fixture)) << name;
  }
}

TEST(ContractFixtures, PassThroughPayloadsHaveTheirExactKeys) {
  for (const auto& [name, keys] : keyed_only()) {
    const auto fixture = read_fixture(name);
    // A fixture that could not be read arrives as null and stops the test here, before its keys
    // are walked.
    ASSERT_TRUE(fixture.is_object()) << name;
    std::vector<std::string> actual;
    // Keys are gathered in the order in which the Json object yields them, and that order is part
    // of the check.
    for (const auto& [key, _] : fixture.items()) actual.push_back(key);
    EXPECT_EQ(actual, keys) << name;
  }
}

// The other tests start from the tables and so notice a missing file; this one starts from the
// directory and notices a file without an entry.
TEST(ContractFixtures, EveryFixtureFileIsChecked) {
  std::set<std::string> known;
  for (const auto& [name, _] : core_records()) known.insert(name);
  for (const auto& [name, _] : keyed_only()) known.insert(name);
  // The iterator does not go into subdirectories, so fixtures have to lie directly in this one.
  for (const auto& entry : std::filesystem::directory_iterator(contract_dir())) {
    if (entry.path().extension() != ".json") continue;
    EXPECT_TRUE(known.contains(entry.path().stem().string())) << entry.path().filename() << " is not checked";
  }
}
