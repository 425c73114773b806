// Job ids, the JSON of job events and freeing the active-job slot.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "jobs/job.hpp"

using namespace jobs;
using state::JobStatus;
using state::TranscriptionJob;
using namespace pipeline_test;

// Whole strings are compared, so the order of the keys counts as well as their values. An absent
// ratio or reason is written as null and its key stays. JSON has no NaN or infinity, so those
// ratios become null too. A ratio must keep its short float form: 0.05f widened to double would
// print as 0.05000000074505806.
TEST(JobEvents, JsonFormsInKeyOrder) {
  struct Case {
    JobEvent event;
    const char* json;
  } cases[] = {
      {JobStarted{"job-1"}, R"({"type":"started","jobId":"job-1"})"},
      {JobProgress{"job-1", 0.05f, "Preparing audio"},
       R"({"type":"progress","jobId":"job-1","ratio":0.05,"label":"Preparing audio"})"},
      {JobProgress{"job-1", std::nullopt, "x"}, R"({"type":"progress","jobId":"job-1","ratio":null,"label":"x"})"},
      {JobProgress{"job-1", std::numeric_limits<float>::quiet_NaN(), "x"},
       R"({"type":"progress","jobId":"job-1","ratio":null,"label":"x"})"},
      {JobProgress{"job-1", std::numeric_limits<float>::infinity(), "x"},
       R"({"type":"progress","jobId":"job-1","ratio":null,"label":"x"})"},
      {JobProgress{"job-1", 0.85f, "Transcribing audio"},
       R"({"type":"progress","jobId":"job-1","ratio":0.85,"label":"Transcribing audio"})"},
      {JobSegment{"job-1", " hi"}, R"({"type":"segment","jobId":"job-1","text":" hi"})"},
      {JobCompleted{"job-1", "session-2"}, R"({"type":"completed","jobId":"job-1","sessionId":"session-2"})"},
      {JobCancelled{"job-1", std::nullopt}, R"({"type":"cancelled","jobId":"job-1","reason":null})"},
      {JobCancelled{"job-1", "Cancelled"}, R"({"type":"cancelled","jobId":"job-1","reason":"Cancelled"})"},
      {JobFailed{"job-1", ""}, R"({"type":"failed","jobId":"job-1","message":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::json::dump_compact(common::json::Json(c.event)), c.json);
}

TEST(JobEvents, IdsAreJobAndNanoseconds) {
  auto id = new_job_id();
  // The prefix is asserted first because the digits are cut off behind its four characters.
  ASSERT_TRUE(id.starts_with("job-"));
  auto digits = id.substr(4);
  // Nanoseconds counted from 1970 have had 19 digits since 2001. The length check also rules out
  // an empty string, which the search below would accept.
  EXPECT_GE(digits.size(), 19u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

TEST(JobBookkeeping, ClearingComparesIdsSoAStaleJobLeavesItsSuccessor) {
  auto app = make_app();
  clear_active_job(*app.state, "job-none");  // empty slot: nothing happens
  EXPECT_FALSE(*app.state->active_job.lock());

  // Copies of a job share one cancel flag but each has its own status. Setting the flag through
  // the slot is therefore seen in old_job later, while the successor has a flag of its own.
  TranscriptionJob old_job{"job-1", JobStatus::Running};
  {
    // The block gives the slot back before finish_cancelled_job, which has to look at the same
    // slot.
    auto slot = app.state->active_job.lock();
    *slot = old_job;
    // The cancel command's work: flag and status, then a successor replaces it.
    (*slot)->cancel->store(true);
    (*slot)->status = JobStatus::CancelRequested;
    *slot = TranscriptionJob{"job-2", JobStatus::Running};
  }
  // The slot now holds job-2, so it must stay as it is, yet the cancelled event for job-1 is still
  // sent.
  finish_cancelled_job(app, "job-1", "Cancelled");
  {
    auto slot = app.state->active_job.lock();
    ASSERT_TRUE(*slot);
    EXPECT_EQ((*slot)->id, "job-2");
    EXPECT_EQ((*slot)->status, JobStatus::Running);
    EXPECT_FALSE((*slot)->cancel->load());
  }
  EXPECT_TRUE(old_job.cancel->load()) << "the thread's copy of the flag is the registered one";

  // This time the id matches the slot, so the job is removed and its event sent.
  finish_failed_job(app, "job-2", "boom");
  EXPECT_FALSE(*app.state->active_job.lock());
  auto events = sink(app).recorded.events();
  // Clearing the empty slot at the start sent no event, so just the two finished jobs are counted.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "transcription-job");
  EXPECT_EQ(events[0].payload, R"({"type":"cancelled","jobId":"job-1","reason":"Cancelled"})");
  EXPECT_EQ(events[1].payload, R"({"type":"failed","jobId":"job-2","message":"boom"})");
}

TEST(AppStateSlots, OneSlotHeldDoesNotBlockAnother) {
  auto app = make_app();
  // Held to the end of the test. If one lock covered several slots, the other thread would wait
  // for it and the join below would hang.
  auto transcriber = app.state->transcriber.lock();  // as a Whisper job would, for minutes
  std::thread other([&] {
    auto settings = app.state->settings.lock();
    settings->model = "tiny";
    auto job = app.state->active_job.lock();
    *job = TranscriptionJob{"job-x"};
  });
  other.join();
  EXPECT_EQ(app.state->settings.lock()->model, "tiny");
  EXPECT_FALSE(*transcriber) << "built without a model";
}

// Swaps and language changes asked while runs take and let go of the transcriber over
// and over: none waits, none is lost, and the last one asked is the one in place.
TEST(AppStateSlots, TranscriberChangesNeverWaitAndTheLastOneStays) {
  auto app = make_app();
  auto& state = *app.state;
  std::atomic<bool> done{false};
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) {
    runs.emplace_back([&] {
      while (!done.load()) {
        auto transcriber = state.transcriber.lock();  // a short Whisper run
        // Yields while still holding the transcriber, which makes it likelier that a change is
        // asked during a run. The hold ends with each turn of the loop.
        std::this_thread::yield();
      }
    });
  }
  constexpr int kChanges = 2000;
  for (int i = 0; i < kChanges; ++i) {
    // Even steps swap the model and odd ones change the language, so of the 2000 steps the last
    // swap is number 1998 and the last language change number 1999.
    if (i % 2 == 0) {
      state::install_transcriber(state, std::nullopt, "model-" + std::to_string(i));
    } else {
      state::set_transcriber_language(state, "lang-" + std::to_string(i));
    }
  }
  // The runs go on until every change has been asked. After the joins nobody holds the
  // transcriber, so whatever is still pending now would stay pending.
  done = true;
  for (auto& run : runs) run.join();
  const auto in_use = state::transcriber_in_use(state);
  EXPECT_FALSE(in_use.swap_pending);
  EXPECT_FALSE(in_use.loaded);
  EXPECT_EQ(in_use.model, "model-" + std::to_string(kChanges - 2));
  std::lock_guard lock(state.transcriber_changes.mutex);
  EXPECT_FALSE(state.transcriber_changes.language) << "a language change was left for a later holder";
}

// The one who lets go of the transcriber applies what was asked while it held it.
TEST(AppStateSlots, ASwapAskedDuringARunTakesPlaceWhenTheRunLetsGo) {
  auto app = make_app();
  auto& state = *app.state;
  // Kept in an optional so that the hold can be ended at a chosen line, not at the end of the
  // scope.
  auto run = std::make_optional(state.transcriber.lock());
  // This same thread holds the transcriber, so an install that waited for it would never return.
  state::install_transcriber(state, std::nullopt, "tiny");
  auto during = state::transcriber_in_use(state);
  EXPECT_TRUE(during.swap_pending);
  // Until the run lets go, the model reported is the one still in use, not the one asked for.
  EXPECT_NE(during.model, "tiny");
  // Letting go applies the swap on this thread, so the result can be read straight after without
  // waiting.
  run.reset();
  auto after = state::transcriber_in_use(state);
  EXPECT_FALSE(after.swap_pending);
  EXPECT_EQ(after.model, "tiny");
}
