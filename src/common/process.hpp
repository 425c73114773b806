// Child processes: argv only (never a shell), streams drained concurrently,
// "not found" told apart from other start failures, and the exit status cached
// after the first reap so a reused process id is never waited for or killed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace common::process {

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit status 1", "signal 9"
  std::string describe() const;
};

enum class SpawnErrorKind { NotFound, Other };

struct SpawnError {
  SpawnErrorKind kind = SpawnErrorKind::Other;
  std::string message;  // the system's text
};

// Fd: the stream is a descriptor the caller owns (stdin_fd / stdout_fd / stderr_fd).
enum class Stream { Null, Pipe, Inherit, Fd };

struct SpawnOptions {
  Stream stdin_mode = Stream::Null;
  Stream stdout_mode = Stream::Pipe;
  Stream stderr_mode = Stream::Pipe;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::optional<std::filesystem::path> working_dir;
  // Extra environment entries ("NAME=value") on top of ours.
  std::vector<std::string> extra_env;
  // Start the child in a process group of its own (so a kill reaches its children).
  bool new_process_group = false;
};

// How long `Child::terminate` lets a child end on SIGTERM before it kills it.
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};

// A running child. Dropping it kills (SIGKILL) and reaps a child still running,
// unless it was detached.
class Child {
 public:
  static std::expected<Child, SpawnError> spawn(const std::vector<std::string>& argv,
                                                const SpawnOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_.get(); }
  int stdout_fd() const { return stdout_fd_.get(); }
  int stderr_fd() const { return stderr_fd_.get(); }
  void close_stdin();
  // Hands the write end of standard input to the caller.
  UniqueFd take_stdin();
  // Hands the read end of standard error to the caller.
  UniqueFd take_stderr();

  // Reaps without blocking; the status once known.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Waits up to `timeout`; nothing when still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Sends a signal unless the child has been reaped already.
  void signal(int signal_number);
  void kill();  // SIGKILL
  // Ends the child and reaps it: SIGTERM, with SIGCONT so that a stopped child acts on
  // it, then SIGKILL when it has not ended within `grace`.
  ExitStatus terminate(std::chrono::milliseconds grace = kTerminateGrace);

  // Reads both pipes until they close, handing chunks to the callbacks, then reaps.
  // With a deadline the child is killed when it passes (`timed_out` tells). With
  // `stop_requested`, asked after every chunk and at least every 50 ms, a true answer
  // ends the child with `terminate` (`stopped` tells), whatever it is doing.
  struct DrainResult {
    ExitStatus status;
    bool timed_out = false;
    bool stopped = false;
  };
  DrainResult drain(const std::function<void(std::string_view)>& on_stdout,
                    const std::function<void(std::string_view)>& on_stderr,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                    const std::function<bool()>& stop_requested = {});
  // Called from a drain callback: the drain closes both pipes after this chunk and
  // reaps (a grandchild holding the pipes open cannot keep it reading).
  void stop_draining() { stop_draining_ = true; }

  // Leaves the child running on its own; it is reaped by nobody we own
  // (used for programs that are started and left to run).
  void detach();

 private:
  Child() = default;
  void close_fds() noexcept;
  void reset() noexcept;

  int pid_ = -1;
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  std::optional<ExitStatus> status_;
  bool detached_ = false;
  bool stop_draining_ = false;
};

// What `run` keeps of each output stream unless told otherwise: a child that writes
// more is stopped, and the run fails with a text naming the limit.
inline constexpr std::size_t kDefaultMaxOutputBytes = 64 * 1024 * 1024;

struct RunOptions {
  // Written to the child's standard input, which is then closed; without it the
  // child's standard input is /dev/null.
  std::optional<std::string> stdin_data;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::string> extra_env;
  // Per stream; see kDefaultMaxOutputBytes.
  std::size_t max_output_bytes = kDefaultMaxOutputBytes;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
};

// The desktop program's children die with it. Once turned on, every child spawned from
// then on
// - gets SIGKILL from the kernel when the thread that started it ends (the program's
//   death included, a crash or a kill -9 too): start long-running children from a
//   thread that lives as long as they should (the main thread, a pool worker, the
//   thread that waits for them), never from a short-lived one that hands them on;
// - is remembered until it is reaped or detached, and terminate_tracked_children kills
//   those still there (their process groups, for children started in a group of their
//   own). A remembered child's id stays reserved until it is forgotten, so a kill
//   never reaches a stranger that reused the id.
void set_children_die_with_parent(bool enabled);
void terminate_tracked_children();

// Runs a program to its end, collecting both output streams. A child whose standard
// output or error passes `max_output_bytes` is killed and the run fails with
// "{program} wrote more than {n} MB" (kind Other).
std::expected<Output, SpawnError> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child's standard error as a failure text: invalid UTF-8 replaced, Unicode white
// space trimmed from both ends, and `fallback` when nothing is left.
std::string failure_text(std::string_view stderr_bytes, std::string_view fallback);

// Splits a byte stream into lines ("\n", with a trailing "\r" removed).
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view chunk);
  // Hands over a last line without a line feed, if any.
  void finish();

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
};

}  // namespace common::process
