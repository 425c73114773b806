// The file and capture jobs on a real state, a real SQLite file and the real speech
// program: their exact event sequences, cancellation, failures, the recovery folder
// and the summary that follows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "app_fixture.hpp"
#include "history/sqlite.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/summary_job.hpp"
#include "speech/speech_fixtures.hpp"

using namespace pipeline_test;
using records::SessionMode;
using jobs::CancelFlag;
using state::TranscriptionJob;
using records::TranscriptionRequest;

namespace {

// The words expected from the go_forward clip. The tests compare them exactly, both in the segment
// event and in the saved session.
constexpr const char* kHeard = "go forward ten meters";

// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns one. A failed conversion is therefore reported and the test goes on with empty audio.
audio::contract::AudioInput go_forward() {
  auto input = audio::contract::AudioInput::from_16khz_mono(speech_test::go_forward_samples());
  EXPECT_TRUE(input);
  return input ? *input : audio::contract::AudioInput{};
}

// The ratio is passed as text so that the printed form is fixed too. Doubled braces are fmt's
// escape for literal ones. Values go in without JSON escaping, so they must hold no quotes or
// backslashes.
std::string progress(const std::string& id, const char* ratio, const char* label) {
  return fmt::format(R"({{"type":"progress","jobId":"{}","ratio":{},"label":"{}"}})", id, ratio, label);
}
std::string completed(const std::string& id, const std::string& session_id) {
  return fmt::format(R"({{"type":"completed","jobId":"{}","sessionId":"{}"}})", id, session_id);
}
std::string cancelled(const std::string& id, const char* reason) {
  return fmt::format(R"({{"type":"cancelled","jobId":"{}","reason":"{}"}})", id, reason);
}
std::string failed(const std::string& id, const std::string& message) {
  return fmt::format(R"({{"type":"failed","jobId":"{}","message":"{}"}})", id, message);
}

// Needs a completed payload, since the other job events carry no sessionId. The tests pass in the
// last event of a run.
std::string session_id_of(const std::string& completed_payload) {
  return common::json::parse(completed_payload).value()["sessionId"].get<std::string>();
}

// Two layers of result: a query error is reported as a test failure, while an unknown id comes
// back as an empty optional for the caller to assert on. The history lock ends with the first
// statement.
std::optional<history::SessionDetail> detail(const state::AppHandle& app, const std::string& id) {
  auto found = app.state->history.lock()->get_session_detail(id);
  EXPECT_TRUE(found) << found.error();
  return found ? *found : std::nullopt;
}

settings::AppSettings with_engine(const char* engine) {
  auto settings = settings::AppSettings::defaults();
  settings.engine = engine;
  return settings;
}

// Each caller needs its own name, because the folders share one root. The temporary stream closes
// at the end of its statement, so mic.f32 is complete before a job can look at the folder.
std::filesystem::path make_recovery_dir(const char* name) {
  auto dir = test_support::test_root() / "recovery" / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "mic.f32") << "data";
  return dir;
}

// The folder held as a capture job holds it.
recovery::Claim held(const std::filesystem::path& dir) {
  // The claim is moved out to the caller and from there into the job, which then decides whether
  // the folder is deleted or kept. If claiming fails, the test is marked as failed and goes on
  // with an empty claim.
  auto claim = recovery::claim_folder(dir);
  EXPECT_TRUE(claim) << dir;
  return claim ? std::move(*claim) : recovery::Claim();
}

// Makes the next session insert fail, as a full disk or a broken file would.
void break_the_store(const state::AppHandle& app, const std::filesystem::path& db) {
  (void)app;
  // A second connection to the same file is enough: a trigger is part of the database schema, so
  // it also applies to inserts made through the store's own connection. RAISE(ABORT) undoes the
  // insert and hands its text back as the error.
  auto connection = history::sqlite::Connection::open(db);
  ASSERT_TRUE(connection) << connection.error();
  auto done = connection->execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  ASSERT_TRUE(done) << done.error();
}

}  // namespace

// Follows one file job from the first event to the stored summary status: exact events at both
// ends, free slot, saved session, then the summary thread's two events.
TEST(FileJob, SpeechProgramRunSavesTheSessionAndStartsAnUnavailableSummary) {
  auto app = make_app();
  auto [id, cancel] = register_job(app);
  jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{go_forward(), "de", audio::contract::AudioSource::File},
                                       SessionMode::FileImport, "/music/goforward.wav");
  auto events = payloads(app, "transcription-job");
  // Two opening progress events, one segment, the saving step and the completed event make five;
  // the program's own reports come on top, and their number is not fixed.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], progress(id, "0.05", "Preparing audio"));
  EXPECT_EQ(events[1], progress(id, "0.1", "Transcribing audio"));
  // The program's own reports, mapped into 0.1 .. 0.95, then its final text.
  for (std::size_t i = 2; i + 3 < events.size(); ++i) {
    // With seven events the loop checks indexes 2 and 3; the first two and last three are compared
    // exactly outside it. Adding 3 to i, instead of subtracting from the size, keeps the unsigned
    // arithmetic from wrapping.
    auto event = common::json::parse(events[i]).value();
    EXPECT_EQ(event["type"], "progress") << events[i];
    EXPECT_EQ(event["label"], "Transcribing audio");
    // Read as float on purpose. A printed 0.95 turns back into exactly 0.95f and passes the upper
    // bound, whereas as a double it would be slightly larger than 0.95f and fail.
    EXPECT_GT(event["ratio"].get<float>(), 0.1f);
    EXPECT_LE(event["ratio"].get<float>(), 0.95f);
  }
  EXPECT_EQ(events[events.size() - 3], fmt::format(R"({{"type":"segment","jobId":"{}","text":"{}"}})", id, kHeard));
  EXPECT_EQ(events[events.size() - 2], progress(id, "0.9", "Saving transcript"));
  // The session id is not known beforehand, so it is taken from the event. The comparison below
  // then checks the rest of the payload, and the lookup in the history proves that the id is real.
  auto session_id = session_id_of(events.back());
  EXPECT_EQ(events.back(), completed(id, session_id));
  EXPECT_FALSE(*app.state->active_job.lock());

  auto saved = detail(app, session_id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session.mode, SessionMode::FileImport);
  EXPECT_EQ(saved->session.engine, records::EngineKind::AppleSpeech);
  EXPECT_EQ(saved->session.source_path, "/music/goforward.wav");
  EXPECT_EQ(saved->session.duration_ms, go_forward().duration_ms);
  ASSERT_FALSE(saved->segments.empty());
  EXPECT_EQ(saved->segments[0].text, kHeard);

  // The job returns while the summary may still be running on its own thread. Reading the summary
  // events before this wait could find one event or none.
  wait_for_threads(app);
  auto summaries = payloads(app, "session-summary");
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0], fmt::format(R"({{"sessionId":"{}","status":"running"}})", session_id));
  EXPECT_EQ(summaries[1], fmt::format(R"({{"sessionId":"{}","status":"unavailable","error":"{}"}})", session_id,
                                      "This device does not support Apple Intelligence."));
  // The outcome is stored with the session as well as announced, so it can still be read after the
  // event has passed.
  EXPECT_EQ(detail(app, session_id)->session.summary_status, records::SummaryStatus::Unavailable);
}

// Each mode gets a fresh app, so event counts start at zero. File import is covered by the test
// above.
TEST(FileJob, SummaryFollowsEveryModeButDictation) {
  for (auto mode : {SessionMode::Dictation, SessionMode::Capture}) {
    auto app = make_app();
    auto [id, cancel] = register_job(app);
    jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{go_forward(), std::nullopt, audio::contract::AudioSource::Mic},
                                         mode, std::nullopt);
    // For dictation this wait is what makes the count of 0 meaningful: no summary thread is left
    // that could still send an event.
    wait_for_threads(app);
    auto summaries = payloads(app, "session-summary");
    EXPECT_EQ(summaries.size(), mode == SessionMode::Dictation ? 0u : 2u);
    auto events = payloads(app, "transcription-job");
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with(R"({"type":"completed")")) << events.back();
  }
}

TEST(FileJob, CancelBeforeAndAfterTranscription) {
  {
    auto app = make_app();
    auto [id, cancel] = register_job(app);
    // Set before the run starts. The job still announces its first step, then sees the flag and
    // stops before the engine is started, so no 0.1 progress follows.
    cancel->store(true);
    jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{go_forward()}, SessionMode::FileImport,
                                         std::nullopt);
    EXPECT_EQ(payloads(app, "transcription-job"),
              (std::vector<std::string>{progress(id, "0.05", "Preparing audio"),
                                        cancelled(id, "Cancelled before transcription")}));
    EXPECT_FALSE(*app.state->active_job.lock());
  }
  {
    // The cancel arrives while the speech program runs (it has just reported a
    // segment): the program is ended before its result counts.
    auto app = make_app();
    auto [id, cancel] = register_job(app);
    // The handler keeps its own copy of the shared flag and runs on the emitting thread, in the
    // middle of the job. Setting the flag there places the cancel at an exact point without timing
    // or sleeps.
    sink(app).on_event = [cancel = cancel](std::string_view, const common::json::Json& event) {
      if (event["type"] == "segment") cancel->store(true);
    };
    jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{go_forward()}, SessionMode::FileImport,
                                         std::nullopt);
    auto events = payloads(app, "transcription-job");
    // Just the last event is compared, because the number of progress reports before the cancel
    // varies.
    EXPECT_EQ(events.back(), cancelled(id, "Cancelled"));
    wait_for_threads(app);
    EXPECT_TRUE(payloads(app, "session-summary").empty());
    // A segment had already been announced, yet nothing was saved: the cancel is honoured before
    // the store is reached.
    EXPECT_TRUE(app.state->history.lock()->list_sessions(10)->empty());
  }
}

// The same rule as in the bookkeeping tests, here through a whole job run: the old job ends as
// cancelled under its own id and must not empty the slot that the new job has taken over.
TEST(FileJob, AStaleCancelledJobLeavesItsSuccessorRegistered) {
  auto app = make_app();
  auto [old_id, old_cancel] = register_job(app);
  old_cancel->store(true);
  {
    auto slot = app.state->active_job.lock();
    (*slot)->status = state::JobStatus::CancelRequested;
  }
  // Overwrites the slot. From here the old job is reachable through old_id and old_cancel alone,
  // as it would be from its own thread.
  auto [new_id, new_cancel] = register_job(app);
  jobs::run_transcription_job(app, old_id, old_cancel, TranscriptionRequest{go_forward()},
                                       SessionMode::FileImport, std::nullopt);
  auto slot = app.state->active_job.lock();
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->id, new_id);
  EXPECT_FALSE(new_cancel->load());
}

TEST(FileJob, AFailingStoreFailsTheJobWithItsText) {
  // make_test_app instead of make_app, because the database path is needed to install the trigger.
  auto test_app = make_test_app();
  auto& app = test_app.app;
  break_the_store(app, test_app.database);
  auto [id, cancel] = register_job(app);
  jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{go_forward()}, SessionMode::FileImport,
                                       std::nullopt);
  auto events = payloads(app, "transcription-job");
  auto last = common::json::parse(events.back()).value();
  EXPECT_EQ(last["type"], "failed");
  // Searched for and not compared whole, so the store may add its own words around the SQLite
  // message.
  EXPECT_NE(last["message"].get<std::string>().find("disk is full"), std::string::npos) << events.back();
  // The failure comes after a successful transcription: the saving step is announced first, then
  // the insert is refused.
  EXPECT_EQ(events[events.size() - 2], progress(id, "0.9", "Saving transcript"));
  EXPECT_FALSE(*app.state->active_job.lock());
}

// The same clip serves as microphone and system audio, so the speaker labels are what tells the
// two results apart.
TEST(CaptureJob, BothSourcesAreMergedAsYouAndOthers) {
  auto app = make_app();
  auto recovery = make_recovery_dir("both");
  auto [id, cancel] = register_job(app);
  jobs::run_capture_transcription_job(app, id, cancel, go_forward(), go_forward(), 9000, held(recovery));
  auto events = payloads(app, "transcription-job");
  // Exactly five: unlike a file job, a capture job passes on neither the program's progress
  // reports nor its segments.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], progress(id, "0.05", "Preparing capture audio"));
  EXPECT_EQ(events[1], progress(id, "0.25", "Transcribing microphone"));
  EXPECT_EQ(events[2], progress(id, "0.6", "Transcribing system audio"));
  EXPECT_EQ(events[3], progress(id, "0.9", "Saving capture transcript"));
  auto session_id = session_id_of(events[4]);
  EXPECT_EQ(events[4], completed(id, session_id));
  // Deleted by the job through the claim it was given, once the session is saved.
  EXPECT_FALSE(std::filesystem::exists(recovery)) << "a completed capture needs no recovery";

  auto saved = detail(app, session_id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session.mode, SessionMode::Capture);
  // The longer of recording and audio counts. Here 9000 exceeds the clip; the next test passes 100
  // and gets the clip's own duration.
  EXPECT_EQ(saved->session.duration_ms, 9000u) << "never shorter than the recording";
  std::vector<std::string> lines;
  for (const auto& segment : saved->segments) {
    lines.push_back(segment.speaker_label.value_or("?") + ": " + segment.text);
  }
  // Comparing the whole list also fixes the order, You before Others, and proves that equal text
  // from the two sources is not folded into one line.
  EXPECT_EQ(lines, (std::vector<std::string>{std::string("You: ") + kHeard, std::string("Others: ") + kHeard}));
  wait_for_threads(app);
  EXPECT_EQ(payloads(app, "session-summary").size(), 2u);
}

TEST(CaptureJob, SystemAudioAloneSkipsTheMicrophoneStep) {
  auto app = make_app();
  auto [id, cancel] = register_job(app);
  // No claim is passed, so this job has no recovery folder to look after.
  jobs::run_capture_transcription_job(app, id, cancel, std::nullopt, go_forward(), 100);
  auto events = payloads(app, "transcription-job");
  // Preparing, system audio, saving and completed. The skipped microphone step leaves no event,
  // and the system step keeps its ratio of 0.6.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], progress(id, "0.6", "Transcribing system audio"));
  auto saved = detail(app, session_id_of(events[3]));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session.duration_ms, go_forward().duration_ms);
  ASSERT_FALSE(saved->segments.empty());
  EXPECT_EQ(saved->segments[0].speaker_label, "Others");
  EXPECT_EQ(saved->segments[0].source, audio::contract::AudioSource::System);
  wait_for_threads(app);
}

TEST(CaptureJob, NoSourcesFailsAndKeepsTheRecording) {
  auto app = make_app();
  auto recovery = make_recovery_dir("none");
  auto [id, cancel] = register_job(app);
  jobs::run_capture_transcription_job(app, id, cancel, std::nullopt, std::nullopt, 5000, held(recovery));
  // The full list shows that the job fails straight after its first step, without announcing a
  // source or the saving step.
  EXPECT_EQ(payloads(app, "transcription-job"),
            (std::vector<std::string>{progress(id, "0.05", "Preparing capture audio"),
                                      failed(id, "capture produced no audio")}));
  // A failure keeps the folder with its contents, whereas a completed or cancelled capture removes
  // it.
  EXPECT_TRUE(std::filesystem::exists(recovery / "mic.f32"));
}

// Early cases set the flag before the run; the others set it when a given progress label is
// emitted. The reason text tells the two apart: "Cancelled before transcription" means that no
// source was started.
TEST(CaptureJob, CancelsAtEachCheckpointAndDropsTheRecording) {
  struct Case {
    const char* name;
    bool early;
    const char* trigger_label;  // the progress label on which the cancel arrives
    bool with_mic;
    const char* reason;
  } cases[] = {
      {"early", true, nullptr, true, "Cancelled before transcription"},
      // A cancel as a source's run starts ends that run (the program is not left to finish).
      {"during the microphone", false, "Transcribing microphone", true, "Cancelled"},
      {"no microphone", true, nullptr, false, "Cancelled before transcription"},
      {"during the system audio", false, "Transcribing system audio", false, "Cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    // The case name doubles as the folder name, so it must be unique among the cases.
    auto recovery = make_recovery_dir(c.name);
    auto [id, cancel] = register_job(app);
    if (c.early) cancel->store(true);
    if (c.trigger_label) {
      sink(app).on_event = [cancel = cancel, label = std::string(c.trigger_label)](std::string_view,
                                                                                    const common::json::Json& event) {
        // Completed, cancelled and segment events have no label, so its presence is checked before
        // its value is read.
        if (event.contains("label") && event["label"] == label) cancel->store(true);
      };
    }
    // Stays empty for the cases without a microphone. The job then goes straight to the system
    // audio, and a cancel on that label arrives without a microphone run before it.
    std::optional<audio::contract::AudioInput> mic;
    if (c.with_mic) mic = go_forward();
    jobs::run_capture_transcription_job(app, id, cancel, mic, go_forward(), 100, held(recovery));
    auto events = payloads(app, "transcription-job");
    EXPECT_EQ(events.back(), cancelled(id, c.reason));
    // Holds for each case: a cancel means that the recording is not wanted, unlike a failure,
    // after which it must survive.
    EXPECT_FALSE(std::filesystem::exists(recovery));
    EXPECT_TRUE(app.state->history.lock()->list_sessions(10)->empty());
  }
}

TEST(CaptureJob, AFailingStoreKeepsTheRecoveryFolder) {
  auto test_app = make_test_app();
  auto& app = test_app.app;
  break_the_store(app, test_app.database);
  auto recovery = make_recovery_dir("store");
  auto [id, cancel] = register_job(app);
  // The claim is handed over as usual, so the folder survives by the job's decision and not
  // because the job had no hold on it.
  jobs::run_capture_transcription_job(app, id, cancel, go_forward(), std::nullopt, 100, held(recovery));
  auto events = payloads(app, "transcription-job");
  EXPECT_TRUE(events.back().starts_with(R"({"type":"failed")")) << events.back();
  EXPECT_TRUE(std::filesystem::exists(recovery / "mic.f32"));
}

TEST(WhisperJob, WithoutAModelFailsWithModelNotDownloaded) {
  // The engine is chosen by the settings, while the fixture builds the state without a loaded
  // model; together they lead to the failure.
  auto app = make_app(with_engine("whisper"));
  auto [id, cancel] = register_job(app);
  jobs::run_transcription_job(app, id, cancel, TranscriptionRequest{go_forward()}, SessionMode::FileImport,
                                       std::nullopt);
  EXPECT_EQ(payloads(app, "transcription-job"),
            (std::vector<std::string>{progress(id, "0.05", "Preparing audio"), progress(id, "0.1", "Transcribing audio"),
                                      failed(id, "Model not downloaded")}));
  // The same app can be used again because the failed job has freed the slot. Its three events
  // stay recorded, so the capture job's events begin at index 3.
  auto [capture_id, capture_cancel] = register_job(app);
  jobs::run_capture_transcription_job(app, capture_id, capture_cancel, go_forward(), go_forward(), 0);
  auto events = payloads(app, "transcription-job");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4], progress(capture_id, "0.25", "Transcribing microphone"));
  // The microphone run fails and ends the job; the system audio, also given, is not started.
  EXPECT_EQ(events[5], failed(capture_id, "Model not downloaded"));
  EXPECT_FALSE(*app.state->active_job.lock());
}

TEST(SummaryJob, TwoRegenerationsOfOneSessionBothFinish) {
  auto app = make_app();
  // Saved directly, without a job, so no summary has been started yet. The history lock ends with
  // this statement, before the summary threads need the store.
  auto session = app.state->history.lock()->save_transcription_result(
      records::TranscriptionResult{.text = kHeard,
                                                .segments = {{.start_ms = 0, .end_ms = 900, .text = kHeard}}},
      SessionMode::Capture, 900, std::nullopt);
  ASSERT_TRUE(session) << session.error();
  jobs::spawn_session_summary(app, session->id);
  jobs::spawn_session_summary(app, session->id);
  wait_for_threads(app);
  auto summaries = payloads(app, "session-summary");
  // Two events from each of the two threads; neither request is dropped or merged with the other.
  ASSERT_EQ(summaries.size(), 4u);
  // Counted and not compared by position, because the two threads may interleave their events in
  // different ways.
  EXPECT_EQ(std::ranges::count(summaries, fmt::format(R"({{"sessionId":"{}","status":"running"}})", session->id)), 2);
  EXPECT_EQ(detail(app, session->id)->session.summary_status, records::SummaryStatus::Unavailable);
}
