// Job bookkeeping: job ids, the "transcription-job" events and
// the routines that end a job and free its slot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/events.hpp"
#include "common/json.hpp"
#include "state/app_state.hpp"

namespace jobs {

using state::CancelFlag;

struct JobStarted {
  std::string job_id;
};
struct JobProgress {
  std::string job_id;
  std::optional<float> ratio;
  std::string label;
};
struct JobSegment {
  std::string job_id;
  std::string text;
};
struct JobCompleted {
  std::string job_id;
  std::string session_id;
};
struct JobCancelled {
  std::string job_id;
  std::optional<std::string> reason;
};
struct JobFailed {
  std::string job_id;
  std::string message;
};

// The payload of "transcription-job", tagged by "type" in JSON.
using JobEvent = std::variant<JobStarted, JobProgress, JobSegment, JobCompleted, JobCancelled, JobFailed>;

inline constexpr const char* kJobEventName = "transcription-job";

void to_json(common::json::Json& json, const JobEvent& event);

// "job-" and the Unix time in nanoseconds.
std::string new_job_id();

// Never blocks and never fails (a failure to deliver is ignored).
void emit_job_event(const state::AppHandle& app, JobEvent event);
void emit_job_event(common::events::EventSink& events, JobEvent event);

// Frees the slot only when it still holds this job: a cancelled job winding down
// never clears its successor. Takes `active_job`; the caller must not hold it.
void clear_active_job(state::AppState& state, const std::string& job_id);

void finish_failed_job(const state::AppHandle& app, const std::string& job_id, std::string message);
void finish_cancelled_job(const state::AppHandle& app, const std::string& job_id, std::optional<std::string> reason);

}  // namespace jobs
