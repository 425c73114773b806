// The background summary of a stored session: status changes stored and announced
// as "session-summary" events while the language-model program works.
#pragma once

#include <optional>
#include <string>

#include "records/summary.hpp"
#include "state/app_state.hpp"

namespace jobs {

inline constexpr const char* kSessionSummaryEvent = "session-summary";

// Starts a thread that summarises the session; returns at once. The thread keeps its
// own copy of the handle. The threads are owned here, not detached: finished ones
// are joined at the next start, the rest by `wait_for_session_summaries` (at quit)
// or at the latest when the program ends.
void spawn_session_summary(const state::AppHandle& app, std::string session_id);

// Waits for every summary thread started so far.
void wait_for_session_summaries();

// The thread's body: running, then done, failed or unavailable; silent for an unknown
// session or a blank transcript.
void generate_session_summary(const state::AppHandle& app, const std::string& session_id);

// Stores a status (and the result, or none); a failure is only logged.
void persist_summary(state::AppState& state, const std::string& session_id, records::SummaryStatus status,
                     std::optional<std::string> title, std::optional<records::SummaryResult> summary);

void emit_summary_event(const state::AppHandle& app, const std::string& session_id,
                        records::SummaryStatus status, std::optional<std::string> title,
                        std::optional<records::SummaryResult> summary, std::optional<std::string> error);

}  // namespace jobs
