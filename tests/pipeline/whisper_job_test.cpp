// Whisper jobs on a generated scripted model (it says the same sentence for any
// audio), and loading the model into the state.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.hpp"
#include "jobs/job_runner.hpp"
#include "support/log_capture.hpp"
#include "whisper/whisper_fixtures.hpp"

using namespace pipeline_test;
using records::SessionMode;
using records::TranscriptionRequest;

namespace {

// Builds an app whose settings choose whisper and puts a ready transcriber into its state, so jobs
// find a model without loading one. If the model cannot be created, the test is marked failed and
// the app comes back without the transcriber.
state::AppHandle whisper_app(settings::AppSettings settings = settings::AppSettings::defaults()) {
  settings.engine = "whisper";
  auto app = make_app(settings);
  auto transcriber = transcribe::engine::Transcriber::create(whisper_test::scripted_model(), std::nullopt);
  EXPECT_TRUE(transcriber) << transcriber.error().to_string();
  if (transcriber) *app.state->transcriber.lock() = std::move(*transcriber);
  return app;
}

// The result is dereferenced unchecked. from_16khz_mono refuses empty input, so the length must
// give at least one sample.
audio::contract::AudioInput tone(double seconds) {
  return *audio::contract::AudioInput::from_16khz_mono(whisper_test::tone(seconds));
}

// The engine's own events between the fixed steps: progress inside lo..hi under
// `label`, segments that together say the script.
void expect_engine_events(const std::vector<common::json::Json>& events, const char* label, float lo, float hi) {
  // Starting at lo makes the first comparison the lower bound. After that each ratio must be at
  // least the one before it, so progress may stand still but never go back.
  float last = lo;
  std::string said;
  for (const auto& event : events) {
    if (event["type"] == "segment") {
      // Segments are joined with one space, so the check does not depend on how the model splits
      // the sentence.
      said += (said.empty() ? "" : " ") + event["text"].get<std::string>();
      continue;
    }
    // A failed ASSERT leaves only this helper. The script check below is then skipped, and the
    // calling test goes on.
    ASSERT_EQ(event["type"], "progress") << event.dump();
    EXPECT_EQ(event["label"], label);
    float ratio = event["ratio"].get<float>();
    EXPECT_GE(ratio, last);
    EXPECT_LE(ratio, hi);
    last = ratio;
  }
  EXPECT_EQ(said, whisper_test::kScript);
}

// A payload that is not valid JSON makes value() throw, which fails the test on the spot instead
// of dropping the event.
std::vector<common::json::Json> parsed(const state::AppHandle& app) {
  std::vector<common::json::Json> out;
  for (const auto& payload : payloads(app, "transcription-job")) out.push_back(common::json::parse(payload).value());
  return out;
}

}  // namespace

TEST(FileJob, WhisperSavesTheScriptedSentenceWithProgressAndSegmentsInOrder) {
  auto app = whisper_app();
  auto [id, cancel] = register_job(app);
  // An import with automatic detection drops the request's language.
  jobs::run_transcription_job(app, id, cancel,
                                       TranscriptionRequest{tone(2), "xx", audio::contract::AudioSource::File},
                                       SessionMode::FileImport, std::nullopt);
  auto events = parsed(app);
  // Two fixed events open the run and two close it, so five is the least that leaves one engine
  // event in between. The slice passed on below cuts off exactly those four.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0]["ratio"], 0.05);
  EXPECT_EQ(events[1]["label"], "Transcribing audio");
  expect_engine_events({events.begin() + 2, events.end() - 2}, "Transcribing audio", 0.1f, 0.85f);
  EXPECT_EQ(events[events.size() - 2]["label"], "Saving transcript");
  // The session id is read from this event next, so its type has to be settled first.
  ASSERT_EQ(events.back()["type"], "completed") << events.back().dump();
  auto detail = app.state->history.lock()->get_session_detail(events.back()["sessionId"].get<std::string>());
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->session.engine, records::EngineKind::Whisper);
  std::string text;
  // Joined with single spaces as in expect_engine_events, so what was stored is compared with the
  // same script as what was announced.
  for (const auto& segment : (*detail)->segments) text += (text.empty() ? "" : " ") + segment.text;
  EXPECT_EQ(text, whisper_test::kScript);
  wait_for_threads(app);
}

TEST(FileJob, WhisperRunAbortedByTheCancelFlagEndsCancelled) {
  auto app = whisper_app();
  auto [id, cancel] = register_job(app);
  // The cancel arrives once the job has announced the run, before whisper.cpp starts.
  sink(app).on_event = [cancel](std::string_view, const common::json::Json& event) {
    // Segment events may have no label, hence the default. The callback holds its own copy of the
    // cancel handle, and both copies point to the flag the job was given.
    if (event.value("label", "") == "Transcribing audio") cancel->store(true);
  };
  jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{tone(2)}, SessionMode::FileImport,
                                       std::nullopt);
  auto events = parsed(app);
  ASSERT_GE(events.size(), 3u);
  // whisper.cpp may report its start before it polls the flag; nothing is recognised.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "progress") << events[i].dump();
  EXPECT_EQ(events.back()["type"], "cancelled");
  EXPECT_EQ(events.back()["reason"], "Cancelled");
  // A cancelled run must leave no session in the history and must also give up the active job
  // slot, or the slot would still name a finished job.
  EXPECT_TRUE(app.state->history.lock()->list_sessions(10)->empty());
  EXPECT_FALSE(*app.state->active_job.lock());
}

// Whisper is told a language only when automatic detection is off, or, for a file
// job, when the audio is not an import: an unknown code shows whether it got through.
TEST(WhisperJob, AutomaticDetectionDropsTheLanguageOfImportsAndCaptures) {
  struct Case {
    const char* name;
    // Selects which job function runs. Capture rows do not use the source column, as that job
    // takes no request.
    bool capture;
    audio::contract::AudioSource source;  // of the file job's request
    bool auto_detection;
    bool language_used;
  } cases[] = {
      {"import, detection on", false, audio::contract::AudioSource::File, true, false},
      {"import, detection off", false, audio::contract::AudioSource::File, false, true},
      {"microphone request, detection on", false, audio::contract::AudioSource::Mic, true, true},
      {"capture, detection on", true, audio::contract::AudioSource::Mic, true, false},
      {"capture, detection off", true, audio::contract::AudioSource::Mic, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = settings::AppSettings::defaults();
    settings.auto_language_detection = c.auto_detection;
    // The capture job is passed no language, so this setting is where its "xx" comes from. File
    // jobs carry the same code in their request, which lets one expected message serve both kinds.
    settings.language = "xx";
    auto app = whisper_app(settings);
    auto [id, cancel] = register_job(app);
    if (c.capture) {
      jobs::run_capture_transcription_job(app, id, cancel, tone(1), std::nullopt, 0);
    } else {
      jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{tone(1), "xx", c.source},
                                           SessionMode::FileImport, std::nullopt);
    }
    auto events = parsed(app);
    ASSERT_FALSE(events.empty());
    if (c.language_used) {
      // The failure is the evidence here: "xx" can only be refused if it reached the engine. When
      // the language is dropped, the same audio completes.
      EXPECT_EQ(events.back()["type"], "failed") << events.back().dump();
      EXPECT_EQ(events.back()["message"], "unsupported language: xx");
    } else {
      EXPECT_EQ(events.back()["type"], "completed") << events.back().dump();
    }
    // Checked for failed and completed runs alike, since both endings must free the slot.
    EXPECT_FALSE(*app.state->active_job.lock());
    wait_for_threads(app);
  }
}

TEST(CaptureJob, WhisperTranscribesBothTracksUnderTheirLabels) {
  auto app = whisper_app();
  auto [id, cancel] = register_job(app);
  jobs::run_capture_transcription_job(app, id, cancel, tone(2), tone(3), 1000);
  auto events = parsed(app);
  ASSERT_EQ(events.back()["type"], "completed");
  // Zero stands for "not found", which works because none of these labels belongs to the first
  // event; the assertion after the loop would fail if one did.
  std::size_t mic = 0, system = 0, saving = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The engine's own progress events repeat this label, so only the first match marks the start
    // of the track. The system track is found the same way.
    if (events[i]["label"] == "Transcribing microphone" && !mic) mic = i;
    if (events[i]["label"] == "Transcribing system audio" && !system) system = i;
    if (events[i]["label"] == "Saving capture transcript") saving = i;
  }
  ASSERT_TRUE(mic && system > mic && saving > system);
  EXPECT_EQ(events[mic]["ratio"], 0.25);
  EXPECT_EQ(events[system]["ratio"], 0.6);
  // Both slices leave out the events that mark their ends. The scripted model says the same
  // sentence for any audio, so each track has to produce the whole script by itself, within its
  // own share of the progress range.
  expect_engine_events({events.begin() + mic + 1, events.begin() + system}, "Transcribing microphone", 0.25f, 0.55f);
  expect_engine_events({events.begin() + system + 1, events.begin() + saving}, "Transcribing system audio", 0.6f,
                       0.85f);
  auto detail = app.state->history.lock()->get_session_detail(events.back()["sessionId"].get<std::string>());
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->session.duration_ms, 3000u);
  wait_for_threads(app);
}

TEST(TranscriberLoader, LoadsTheCatalogueFileOrLogsWhyNot) {
  // The first block needs the model file to be absent. The blocks after it build on each other:
  // one writes a bad file to this path, the next replaces it.
  whisper_test::reset_models_dir();
  auto path = transcribe::download::model_path(transcribe::download::WhisperModel::Base);
  {
    // Each block has its own capture, so the count of one line covers a single load.
    test_support::LogCapture logs;
    EXPECT_FALSE(jobs::load_transcriber(transcribe::download::WhisperModel::Base, std::nullopt));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].target, "tallowmere_lib");
    EXPECT_EQ(logs.lines()[0].message, "whisper model not found at " + path.string() + ", download required");
  }
  {
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the load reads it.
    std::ofstream(path) << "not a model";
    test_support::LogCapture logs;
    EXPECT_FALSE(jobs::load_transcriber(transcribe::download::WhisperModel::Base, std::nullopt));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, common::log::Level::Error);
    // Only the start is compared, because the rest of the message is the detail of the whisper
    // context error.
    EXPECT_TRUE(logs.lines()[0].message.starts_with("failed to load whisper model: whisper context error: "))
        << logs.lines()[0].message;
  }
  {
    // The bad file from the block above is still at this path, and without overwrite_existing the
    // copy would fail.
    std::filesystem::copy_file(whisper_test::scripted_model(), path, std::filesystem::copy_options::overwrite_existing);
    test_support::LogCapture logs;
    auto loaded = jobs::load_transcriber(transcribe::download::WhisperModel::Base, "de");
    ASSERT_TRUE(loaded);
    // The language given to the loader is stored in the transcriber and can be read back from it.
    EXPECT_EQ(loaded->configured_language(), "de");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].message, "whisper model loaded from " + path.string());
  }
}
