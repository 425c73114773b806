// The session summary job on its own thread.
#include "jobs/summary_job.hpp"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "records/ui_records.hpp"
#include "summarize/summarizer.hpp"

namespace jobs {
namespace {

constexpr const char* kSummaryLogTarget = "tallowmere_lib";

using summarize::SummarizeError;
using records::SummaryResult;
using records::SummaryStatus;

struct SessionSegments {
  std::vector<records::Segment> segments;
  std::optional<std::string> language;
};

// Reads the segments and the language under `history` with `settings` nested inside
// it (order: history, then settings). Absent: end the job silently.
std::optional<SessionSegments> read_session(state::AppState& state, const std::string& session_id) {
  auto history = state.history.lock();
  auto detail = history->get_session_detail(session_id);
  if (!detail) {
    common::log::warn(kSummaryLogTarget, "summary: failed to load session {}: {}", session_id, detail.error());
    return std::nullopt;
  }
  if (!*detail) return std::nullopt;
  std::optional<std::string> language = state.settings.lock()->language;
  return SessionSegments{std::move((*detail)->segments), std::move(language)};
}

// The summary threads of the process. A thread marks itself finished as its last
// step; joining it then returns at once.
class SummaryThreads {
 public:
  ~SummaryThreads() { join_all(); }

  void start(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    reap_finished();
    const std::uint64_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
      body();
      std::lock_guard finished_lock(mutex_);
      finished_.push_back(id);
    }));
  }

  void join_all() {
    while (true) {
      std::map<std::uint64_t, std::thread> running;
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        running.swap(threads_);
        finished_.clear();
      }
      // Joined without the lock: a finishing thread takes it to mark itself.
      for (auto& [id, thread] : running) thread.join();
    }
  }

 private:
  void reap_finished() {
    for (auto id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mutex_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_id_ = 0;
};

SummaryThreads& summary_threads() {
  static SummaryThreads threads;
  return threads;
}

// Ends a job that threw as a failed summary, so the session is never left "running".
void fail_summary(const state::AppHandle& app, const std::string& session_id, const std::string& why) noexcept {
  try {
    common::log::error(kSummaryLogTarget, "summary: job for {} failed: {}", session_id, why);
    persist_summary(*app.state, session_id, SummaryStatus::Failed, std::nullopt, std::nullopt);
    emit_summary_event(app, session_id, SummaryStatus::Failed, std::nullopt, std::nullopt,
                       fmt::format("summary failed: {}", why));
  } catch (const std::exception& error) {
    common::log::error(kSummaryLogTarget, "summary: could not record the failure for {}: {}", session_id, error.what());
  } catch (...) {
    common::log::error(kSummaryLogTarget, "summary: could not record the failure for {}", session_id);
  }
}

}  // namespace

void persist_summary(state::AppState& state, const std::string& session_id, SummaryStatus status,
                     std::optional<std::string> title, std::optional<SummaryResult> summary) {
  auto history = state.history.lock();
  auto stored = history->update_session_summary(session_id, status, std::move(title), std::move(summary));
  if (!stored) common::log::warn(kSummaryLogTarget, "summary: failed to persist for {}: {}", session_id, stored.error());
}

void emit_summary_event(const state::AppHandle& app, const std::string& session_id, SummaryStatus status,
                        std::optional<std::string> title, std::optional<SummaryResult> summary,
                        std::optional<std::string> error) {
  try {
    records::SummaryEvent event{session_id, std::string(records::to_text(status)), std::move(title),
                       std::move(summary), std::move(error)};
    app.events->emit(kSessionSummaryEvent, common::json::Json(event));
  } catch (...) {
    // Only memory exhaustion can get here; a lost event is ignored like a failed send.
  }
}

void generate_session_summary(const state::AppHandle& app, const std::string& session_id) {
  auto session = read_session(*app.state, session_id);
  if (!session) return;
  // The transcript is made with no lock held.
  const std::string transcript = summarize::format_transcript(session->segments);
  if (common::utf8::trim(transcript).empty()) return;

  persist_summary(*app.state, session_id, SummaryStatus::Running, std::nullopt, std::nullopt);
  emit_summary_event(app, session_id, SummaryStatus::Running, std::nullopt, std::nullopt, std::nullopt);

  // No lock is held while the program runs: it may take minutes.
  auto result = summarize::generate(transcript, session->language);
  if (result) {
    persist_summary(*app.state, session_id, SummaryStatus::Done, result->title, *result);
    emit_summary_event(app, session_id, SummaryStatus::Done, result->title, *result, std::nullopt);
    return;
  }
  auto status = result.error().kind == SummarizeError::Kind::Unavailable ? SummaryStatus::Unavailable
                                                                          : SummaryStatus::Failed;
  persist_summary(*app.state, session_id, status, std::nullopt, std::nullopt);
  emit_summary_event(app, session_id, status, std::nullopt, std::nullopt, to_string(result.error()));
}

void spawn_session_summary(const state::AppHandle& app, std::string session_id) {
  auto body = [app, session_id = std::move(session_id)] {
    // An exception must not end the process from here; it would otherwise leave the
    // session's status "running" for good, so it ends as a failed summary.
    try {
      generate_session_summary(app, session_id);
    } catch (const std::exception& error) {
      fail_summary(app, session_id, error.what());
    } catch (...) {
      fail_summary(app, session_id, "unknown error");
    }
  };
  try {
    summary_threads().start(std::move(body));
  } catch (const std::exception& error) {
    // The job that asked for the summary has already completed; only the summary is lost.
    common::log::error(kSummaryLogTarget, "failed to spawn thread: {}", error.what());
  }
}

void wait_for_session_summaries() { summary_threads().join_all(); }

}  // namespace jobs
