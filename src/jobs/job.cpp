// Job ids, job events and freeing the active-job slot.
#include "jobs/job.hpp"

#include "common/time.hpp"
#include "state/app_state.hpp"

namespace jobs {

namespace json = common::json;

namespace {

// Turns job events into tagged JSON and ends jobs. EventWriter starts each payload from the shared
// type and jobId, then adds the fields of that event, and to_json picks the overload by the
// variant's current alternative. The two finish routines emit their terminal event and then free
// the active-job slot.
json::Json tagged(const char* type, const std::string& job_id) {
  json::Json out = json::Json::object();
  out["type"] = type;
  out["jobId"] = job_id;
  return out;
}

struct EventWriter {
  json::Json operator()(const JobStarted& e) const { return tagged("started", e.job_id); }
  json::Json operator()(const JobProgress& e) const {
    auto out = tagged("progress", e.job_id);
    out["ratio"] = json::from_optional(e.ratio);
    out["label"] = e.label;
    return out;
  }
  json::Json operator()(const JobSegment& e) const {
    auto out = tagged("segment", e.job_id);
    out["text"] = e.text;
    return out;
  }
  json::Json operator()(const JobCompleted& e) const {
    auto out = tagged("completed", e.job_id);
    out["sessionId"] = e.session_id;
    return out;
  }
  json::Json operator()(const JobCancelled& e) const {
    auto out = tagged("cancelled", e.job_id);
    out["reason"] = json::from_optional(e.reason);
    return out;
  }
  json::Json operator()(const JobFailed& e) const {
    auto out = tagged("failed", e.job_id);
    out["message"] = e.message;
    return out;
  }
};

}  // namespace

// std::visit needs an overload for each alternative, so an event added to JobEvent without an
// operator() in EventWriter does not compile.
void to_json(json::Json& out, const JobEvent& event) { out = std::visit(EventWriter{}, event); }

std::string new_job_id() { return "job-" + common::time::nanos_stamp(); }

void emit_job_event(const state::AppHandle& app, JobEvent event) { emit_job_event(*app.events, std::move(event)); }

void emit_job_event(common::events::EventSink& events, JobEvent event) {
  try {
    events.emit(kJobEventName, json::Json(event));
  } catch (...) {
    // Building the payload can only fail on memory exhaustion; the event is dropped.
  }
}

void clear_active_job(state::AppState& state, const std::string& job_id) {
  auto active_job = state.active_job.lock();
  // The slot may already be empty, so that is tested before the id is read. Comparison and reset
  // share one lock, which keeps another job from taking the slot between them.
  if (*active_job && (*active_job)->id == job_id) active_job->reset();
}

void finish_failed_job(const state::AppHandle& app, const std::string& job_id, std::string message) {
  // Emitted while the slot still holds this job; the other order would show the slot as free
  // before the job was reported as ended.
  emit_job_event(app, JobFailed{job_id, std::move(message)});
  clear_active_job(*app.state, job_id);
}

void finish_cancelled_job(const state::AppHandle& app, const std::string& job_id, std::optional<std::string> reason) {
  emit_job_event(app, JobCancelled{job_id, std::move(reason)});
  clear_active_job(*app.state, job_id);
}

}  // namespace jobs
