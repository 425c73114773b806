// capture start and stop, and the files they coordinate through.
#include "capture.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "common/unique_fd.hpp"
#include "history/export.hpp"
#include "history/history_store.hpp"
#include "recovery/recovery_store.hpp"

namespace cli::capture {

namespace fs = std::filesystem;
namespace json = common::json;
using Clock = std::chrono::steady_clock;

namespace {

// The recorder opens "capture.json", "stop" and "result.json" by literal names of its own, so
// renaming one here without changing the recorder breaks the handshake between the two processes.
fs::path state_file(const fs::path& folder) { return folder / "capture.json"; }
fs::path stop_file(const fs::path& folder) { return folder / "stop"; }
fs::path result_file(const fs::path& folder) { return folder / "result.json"; }
fs::path log_file(const fs::path& folder) { return folder / "runner.log"; }
fs::path start_lock_file(const fs::path& folder) { return folder / "start.lock"; }

// An exclusive advisory lock on the coordination folder, held by one `capture start`
// from its look at the state file until the recorder it spawned has written its own:
// starts racing each other wait here, then find the winner's recorder active.
class StartLock {
 public:
  // Blocks without a time limit while another start holds the lock. The lock file is never
  // deleted, not even by remove_coordination_files: flock binds to the opened file, so a start
  // that recreated a deleted one would lock a different file and not exclude a start still holding
  // the old one.
  static std::expected<StartLock, std::string> acquire(const fs::path& folder) {
    const fs::path path = start_lock_file(folder);
    // O_CLOEXEC matters beyond tidiness: a flock belongs to the open file description, so a
    // recorder that inherited this descriptor would keep the lock for its whole recording.
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
    // A signal handler can interrupt the wait with EINTR, which is no failure, so the wait is
    // resumed.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("could not lock {}: {}", path.string(), std::strerror(errno)));
    }
    return StartLock(std::move(fd));
  }

 private:
  explicit StartLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;  // closing the only descriptor releases the lock
};

// A missing, unreadable or malformed file all give nullopt. The polling loops rely on this: they
// treat each as "nothing published yet" and look again.
std::optional<json::Json> read_json_file(const fs::path& path) {
  auto text = common::files::read_all(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return *value;
}

std::expected<void, std::string> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("could not create {}: {}", folder.string(), ec.message()));
  return {};
}

}  // namespace

// The recorder writes result.json through this function and read_outcome parses it in the stopping
// process, so the four key names must stay the same in both.
void to_json(json::Json& out, const CaptureOutcome& outcome) {
  out = json::Json::object();
  out["ok"] = outcome.ok;
  out["sessionId"] = json::from_optional(outcome.session_id);
  out["error"] = json::from_optional(outcome.error);
  out["note"] = json::from_optional(outcome.note);
}

fs::path capture_dir() { return common::paths::product_dir() / "cli-capture"; }

// Tells only what the file says, not whether the recorder still runs: a killed recorder leaves its
// state behind, so callers pair this with is_pid_alive.
std::optional<CaptureState> read_state(const fs::path& folder) {
  auto value = read_json_file(state_file(folder));
  if (!value) return std::nullopt;
  auto reader = json::RecordReader::open(*value, "struct CaptureState", {"pid", "startedAt"},
                                         json::RecordReader::Positional::Refused);
  if (!reader) return std::nullopt;
  auto pid = reader->required<std::uint32_t>("pid");
  auto started = reader->required<std::string>("startedAt");
  if (!pid || !started) return std::nullopt;
  return CaptureState{*pid, *started};
}

// A wrong type in "ok", "sessionId" or "error" discards the whole outcome, and the caller then
// goes on as if no result existed.
std::optional<CaptureOutcome> read_outcome(const fs::path& folder) {
  auto value = read_json_file(result_file(folder));
  if (!value) return std::nullopt;
  auto reader = json::RecordReader::open(*value, "struct CaptureOutcome", {"ok", "sessionId", "error", "note"},
                                         json::RecordReader::Positional::Refused);
  if (!reader) return std::nullopt;
  auto ok = reader->required<bool>("ok");
  auto session_id = reader->optional<std::string>("sessionId");
  auto error = reader->optional<std::string>("error");
  // A note that is not text is no reason to lose the outcome.
  auto note = reader->optional<std::string>("note");
  if (!ok || !session_id || !error) return std::nullopt;
  return CaptureOutcome{*ok, *session_id, *error, note ? *note : std::nullopt};
}

// The parameter is wider than pid_t so that the range is checked before the cast. With a 32-bit
// pid_t, 4294967295 from a damaged state file would otherwise become -1, which kill(2) takes as
// every process we may signal.
bool is_pid_alive(std::uint64_t pid) {
  // kill(2) with signal 0 asks the kernel directly, so nothing is printed for a dead
  // process. Ids beyond the signed range, and 0 (our own process group), name no recorder.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Stale state is reported as nothing and left on the disk; start and stop are what clear it.
std::optional<CaptureState> active_state() {
  auto state = read_state(capture_dir());
  if (!state || !is_pid_alive(state->pid)) return std::nullopt;
  return state;
}

// The recorder passes the same microphone start time to the recovery store and to "startedAt",
// which is why the folder can be found again from the state alone. An unparsable time, or a folder
// that is unknown or without audio, gives nullopt.
std::optional<fs::path> recovery_dir_of(const CaptureState& state) {
  // The recorder names its recovery folder by the start it publishes.
  auto started = common::time::parse_rfc3339(state.started_at);
  if (!started) return std::nullopt;
  auto directory = recovery::session_dir(recovery::session_id(*started));
  if (!directory) return std::nullopt;
  // What the app's listing would delete is not kept.
  if (!recovery::holds_audio(*directory)) return std::nullopt;
  return *directory;
}

// Errors are dropped, as the files may well be gone already. The runner log stays, because the
// messages returned after this cleanup send the user to it.
void remove_coordination_files(const fs::path& folder) {
  std::error_code ec;
  fs::remove(state_file(folder), ec);
  fs::remove(stop_file(folder), ec);
  fs::remove(result_file(folder), ec);
}

// Spawns this same executable as `capture run` and returns once that process has published its
// state or its failure. The lock lives until return, so it covers the whole wait.
std::expected<void, std::string> start(bool as_json, const Timings& timings) {
  auto folder = capture_dir();
  if (auto created = create_folder(folder); !created) return created;
  auto lock = StartLock::acquire(folder);
  if (!lock) return std::unexpected(lock.error());

  if (auto state = read_state(folder)) {
    if (is_pid_alive(state->pid)) return std::unexpected(fmt::format("capture recording is already active (pid {})", state->pid));
    remove_coordination_files(folder);
  }
  std::error_code ec;
  // These can exist without a state file: a recorder that reached its recording limit removes its
  // state and leaves a result nobody collected. A leftover stop file would end the new recording
  // at once, and a leftover result would be read below as the new recorder's failure.
  fs::remove(stop_file(folder), ec);
  fs::remove(result_file(folder), ec);

  auto executable = common::paths::current_executable();
  if (!executable) return std::unexpected(fmt::format("could not locate the CLI executable: {}", executable.error()));

  auto log_path = log_file(folder);
  common::UniqueFd log_out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!log_out) return std::unexpected(fmt::format("could not create recorder log: {}", std::strerror(errno)));
  // The duplicate shares one file offset with the original, so standard output and standard error
  // follow each other in the log instead of overwriting. The minimum of 3 keeps it clear of the
  // standard descriptors.
  common::UniqueFd log_err(::fcntl(log_out.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_err) return std::unexpected(fmt::format("could not create recorder log: {}", std::strerror(errno)));
  common::process::SpawnOptions options;
  options.stdin_mode = common::process::Stream::Null;
  options.stdout_mode = common::process::Stream::Fd;
  options.stderr_mode = common::process::Stream::Fd;
  options.stdout_fd = log_out.get();
  options.stderr_fd = log_err.get();
  auto recorder = common::process::Child::spawn({executable->string(), "capture", "run"}, options);
  log_out.reset();
  log_err.reset();
  if (!recorder) return std::unexpected(fmt::format("could not spawn the recorder process: {}", recorder.error().message));
  // The recorder outlives this command.
  recorder->detach();

  auto began = Clock::now();
  while (true) {
    if (Clock::now() - began >= timings.start_timeout) {
      // The division into whole seconds truncates: the default 15'000 ms prints as 15s, a test's
      // 500 ms as 0s.
      return std::unexpected(fmt::format("recorder did not start within {}s; see {}",
                                         std::chrono::duration_cast<std::chrono::seconds>(timings.start_timeout).count(),
                                         log_path.string()));
    }
    // The recorder removes its state before it publishes a result, so an outcome seen here means
    // that it has already given up, for instance because the microphone did not open.
    if (auto outcome = read_outcome(folder)) {
      remove_coordination_files(folder);
      return std::unexpected(outcome->error.value_or("recorder failed to start"));
    }
    // The state is written only after both the microphone and the system audio have started, so
    // finding it means that recording is under way.
    if (auto state = read_state(folder)) {
      if (as_json) {
        auto text = output::to_pretty_json(json::Json(*state));
        if (!text) return std::unexpected(text.error());
        std::cout << *text << "\n";
      } else {
        std::cout << fmt::format("Recording started (pid {}). Run 'tallowmere capture stop' to finish.", state->pid)
                  << "\n";
      }
      return {};
    }
    std::this_thread::sleep_for(timings.poll);
  }
}

// Asks the recorder to finish by creating the stop file, then polls for its result, which comes
// only after transcription and storing.
std::expected<void, std::string> stop(bool as_json, const Timings& timings) {
  auto folder = capture_dir();
  auto state = read_state(folder);
  if (!state) return std::unexpected("capture recording is not active");
  auto log_path = log_file(folder);
  if (!is_pid_alive(state->pid)) {
    // The state was read into memory before this, so the recovery folder can still be worked out
    // from it after the file is gone.
    remove_coordination_files(folder);
    if (auto kept = recovery_dir_of(*state)) {
      return std::unexpected(fmt::format(
          "recorder process (pid {}) is gone; stale state removed. Its recording is kept for recovery in the app: {}. "
          "See {}",
          state->pid, kept->string(), log_path.string()));
    }
    return std::unexpected(fmt::format("recorder process (pid {}) is gone; stale state removed. See {}", state->pid,
                                       log_path.string()));
  }
  // Only the existence of this file counts; the recorder never reads its content.
  common::UniqueFd stop_signal(::open(stop_file(folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!stop_signal) return std::unexpected(fmt::format("could not write stop signal: {}", std::strerror(errno)));
  stop_signal.reset();

  auto began = Clock::now();
  std::optional<CaptureOutcome> outcome;
  while (true) {
    // No file is removed on this path, so while the recorder is still working a second `capture
    // stop` can take up the wait again.
    if (Clock::now() - began >= timings.stop_timeout) {
      return std::unexpected("timed out waiting for transcription to finish");
    }
    if ((outcome = read_outcome(folder))) break;
    // Liveness is sampled after the first read, and a dead recorder gets one more read. It may
    // publish and exit between the two: no result at 0 ms, result renamed into place at 1 ms, exit
    // at 2 ms, found dead at 3 ms. Without the second read that finished session would be reported
    // as lost.
    bool alive = is_pid_alive(state->pid);
    std::this_thread::sleep_for(timings.poll);
    if (alive) continue;
    if ((outcome = read_outcome(folder))) break;
    remove_coordination_files(folder);
    return std::unexpected(fmt::format("recorder exited without a result; see {}", log_path.string()));
  }
  std::error_code ec;
  // The recorder has already removed its state and stop files before publishing, so only the
  // result is left to clear.
  fs::remove(result_file(folder), ec);

  if (outcome->ok) {
    if (!outcome->session_id) return std::unexpected("recorder finished without a session id");
    // What the session lacks, before the session itself.
    if (outcome->note) std::cerr << fmt::format("note: {}", *outcome->note) << "\n";
    return print_saved_session(*outcome->session_id, as_json);
  }
  return std::unexpected(outcome->error.value_or("capture transcription failed"));
}

// Standard output carries only the transcript or the JSON, so it can be piped; the session id of
// the text form goes to standard error.
std::expected<void, std::string> print_saved_session(const std::string& session_id, bool as_json) {
  auto store = history::HistoryStore::open();
  if (!store) return std::unexpected(store.error());
  if (as_json) {
    auto detail = store->get_session_detail(session_id);
    if (!detail) return std::unexpected(detail.error());
    // The lookup has two layers: the outer one carries a store failure, the inner one is empty
    // when no session has this id.
    if (!*detail) return std::unexpected(fmt::format("saved session not found: {}", session_id));
    auto text = output::to_pretty_json(json::Json(**detail));
    if (!text) return std::unexpected(text.error());
    std::cout << *text << "\n";
    return {};
  }
  auto exported = store->export_session(session_id, "text");
  if (!exported) return std::unexpected(exported.error().to_string());
  std::cout << exported->content << "\n";
  std::cerr << fmt::format("saved session: {}", session_id) << "\n";
  return {};
}

}  // namespace cli::capture
