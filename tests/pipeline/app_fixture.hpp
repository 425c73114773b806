// A real application state for job tests: a fresh SQLite file, the given settings
// and a recording event sink that can act on an event (to cancel mid-job).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/job.hpp"
#include "state/app_state.hpp"
#include "jobs/summary_job.hpp"
#include "support/recording_sink.hpp"
#include "support/test_env.hpp"

namespace pipeline_test {

class TestSink final : public common::events::EventSink {
 public:
  void emit(std::string_view name, const common::json::Json& payload) noexcept override {
    recorded.emit(name, payload);
    if (on_event) on_event(name, payload);
  }
  test_support::RecordingSink recorded;
  // Called on the emitting thread after the event is recorded; set before the job runs.
  std::function<void(std::string_view, const common::json::Json&)> on_event;
};

struct TestApp {
  state::AppHandle app;
  std::filesystem::path database;
};

inline TestApp make_test_app(settings::AppSettings settings = settings::AppSettings::defaults()) {
  static std::atomic<int> counter{0};
  auto path = test_support::test_root() / ("history-" + std::to_string(counter++) + ".db");
  auto store = history::HistoryStore::open_at(path);
  EXPECT_TRUE(store) << store.error();
  return {{std::make_shared<state::AppState>(std::nullopt, std::move(*store), std::move(settings)),
           std::make_shared<TestSink>()},
          path};
}

inline state::AppHandle make_app(settings::AppSettings settings = settings::AppSettings::defaults()) {
  return make_test_app(std::move(settings)).app;
}

inline TestSink& sink(const state::AppHandle& app) { return static_cast<TestSink&>(*app.events); }

inline std::vector<std::string> payloads(const state::AppHandle& app, std::string_view name) {
  std::vector<std::string> out;
  for (auto& event : sink(app).recorded.events()) {
    if (event.name == name) out.push_back(event.payload);
  }
  return out;
}

// Registers a job as its starter would and hands back its id and flag.
inline std::pair<std::string, jobs::CancelFlag> register_job(const state::AppHandle& app) {
  state::TranscriptionJob job{jobs::new_job_id()};
  *app.state->active_job.lock() = job;
  return {job.id, job.cancel};
}

// Waits for the summary threads; then they have let go of the state (the test holds
// the only other reference).
inline void wait_for_threads(const state::AppHandle& app) {
  jobs::wait_for_session_summaries();
  ASSERT_EQ(app.state.use_count(), 1) << "a summary thread is still running";
}

}  // namespace pipeline_test
