// posix_spawn-based child processes with poll-driven pipe draining.
#include "common/process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/utf8.hpp"

// Starts children, wires their standard streams, drains their pipes and reaps them. Child::spawn
// uses posix_spawnp or, while children are to die with their parent, a fork and exec of its own;
// either way the result is a Child that caches its ending in status_. A started child is reaped
// through reap(), which takes its id out of the mutex-guarded table shared by all threads before
// the kernel may reuse it. run() sits on top of spawn and drain, adding an input thread and an
// output cap.
extern char** environ;

namespace common::process {
namespace {

// At most one field gets set: an exit with 3 gives code 3, a death by SIGKILL gives signal 9. Both
// stay empty for anything else, which describe() words as "unknown status".
ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// The -1 left behind makes a second call harmless, so close_all can run over pipes that were never
// opened.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writing into a pipe whose reader has gone must give EPIPE, not end our process.
void ignore_sigpipe_once() {
  // The setting holds for the whole process, and an ignored signal stays ignored across exec; that
  // is why both ways of spawning put SIGPIPE back to its default in the child.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

struct Tracked {
  std::mutex mutex;
  bool enabled = false;
  std::map<pid_t, bool> children;  // id -> started in a group of its own
};

// Never destroyed: a worker thread may still reap a child while the process exits.
Tracked& tracked() {
  static Tracked* instance = new Tracked;
  return *instance;
}

bool children_die_with_parent() {
  auto& t = tracked();
  std::lock_guard lock(t.mutex);
  return t.enabled;
}

void track(pid_t pid, bool own_group) {
  auto& t = tracked();
  std::lock_guard lock(t.mutex);
  // Children started while this is off are not recorded. Turning it off later leaves the recorded
  // ones in place until they are reaped or detached.
  if (t.enabled) t.children.emplace(pid, own_group);
}

void forget(pid_t pid) {
  auto& t = tracked();
  std::lock_guard lock(t.mutex);
  t.children.erase(pid);
}

// Waits for the child to end (or only checks, when not blocking) and reaps it. The
// ending is seen first without reaping, so the id stays reserved while the child is
// forgotten; only then is it reaped.
std::optional<int> reap(pid_t pid, bool blocking) {
  // Zeroed because a non-blocking waitid that finds the child still running also returns 0; si_pid
  // staying 0 is what tells the two cases apart.
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (blocking ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::nullopt;
  if (!blocking && info.si_pid == 0) return std::nullopt;
  // Must come before waitpid: afterwards the id is free for reuse, and terminate_tracked_children
  // on another thread could kill an unrelated process still listed under it.
  forget(pid);
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  return raw;
}

// Puts `source` (or /dev/null) on `target` in a forked child; async-signal-safe.
bool child_wire(Stream mode, int source, int target, bool is_input) {
  if (mode == Stream::Inherit) return true;
  if (mode == Stream::Null) {
    int null_fd = ::open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (null_fd < 0) return false;
    source = null_fd;
  }
  if (source < 0) return true;  // an Fd stream without a descriptor: left as it is
  // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so exec would
  // close the stream. This happens when a pipe end was itself given number 0, 1 or 2; clearing the
  // flag is enough then.
  if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
  // The copy made by dup2 has no close-on-exec flag, so it survives exec while the source closes
  // there.
  return ::dup2(source, target) == target;
}

// posix_spawnp with one step more, which posix_spawn cannot take: the child asks the
// kernel for SIGKILL when its parent thread ends. Answers 0 or the errno of the failure.
int spawn_dying_with_parent(pid_t* pid, char* const* args, char* const* envp, const SpawnOptions& options,
                            const int* in_pipe, const int* out_pipe, const int* err_pipe) {
  // Carries the child's errno back. Both ends close on exec, so a successful exec shows up in the
  // parent as end of file, and a failed step as one whole int.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Read before the fork so that the child can compare it with getppid().
  const pid_t parent = ::getpid();
  const char* working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
  const pid_t forked = ::fork();
  if (forked < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (forked == 0) {
    // Only async-signal-safe calls from here to exec.
    auto fail = [&](int error) {
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The death signal covers only a parent that ends after prctl. If it ended between fork and
    // prctl, the child has been given a new parent and must leave by itself.
    if (::getppid() != parent) ::_exit(127);  // the parent already went
    if (options.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigaction(SIGCHLD, &default_action, nullptr);
    // The signal mask passes through fork and exec, so without this the new program would start
    // with whatever the spawning thread had blocked.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    if (!child_wire(options.stdin_mode, options.stdin_mode == Stream::Fd ? options.stdin_fd : in_pipe[0], 0, true) ||
        !child_wire(options.stdout_mode, options.stdout_mode == Stream::Fd ? options.stdout_fd : out_pipe[1], 1, false) ||
        !child_wire(options.stderr_mode, options.stderr_mode == Stream::Fd ? options.stderr_fd : err_pipe[1], 2, false)) {
      fail(errno);
    }
    if (working_dir && ::chdir(working_dir) != 0) fail(errno);
    ::execvpe(args[0], args, envp);
    fail(errno);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means the child failed before or at exec and is exiting. It is reaped here, since
  // the caller gets only the errno and never learns its id.
  if (got == static_cast<ssize_t>(sizeof error)) {
    int raw = 0;
    while (::waitpid(forked, &raw, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  *pid = forked;
  return 0;
}

}  // namespace

void set_children_die_with_parent(bool enabled) {
  auto& t = tracked();
  std::lock_guard lock(t.mutex);
  t.enabled = enabled;
}

void terminate_tracked_children() {
  auto& t = tracked();
  std::lock_guard lock(t.mutex);
  // A negative id addresses the whole process group. Holding the lock keeps reap() from
  // forgetting, and so from freeing, an id during the loop. Entries are left in the table for
  // whoever reaps the children.
  for (const auto& [pid, own_group] : t.children) ::kill(own_group ? -pid : pid, SIGKILL);
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "unknown status";
}

std::expected<Child, SpawnError> Child::spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(SpawnError{SpawnErrorKind::Other, "empty command line"});
  ignore_sigpipe_once();

  // -1 marks an end that was never opened, for streams that are not pipes.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec keeps our pipe ends out of this child and of others started at the same time; a
  // stray copy of a write end would hold off end of file for its reader.
  auto make_pipe = [&](int* fds) -> bool { return ::pipe2(fds, O_CLOEXEC) == 0; };
  if ((options.stdin_mode == Stream::Pipe && !make_pipe(in_pipe)) ||
      (options.stdout_mode == Stream::Pipe && !make_pipe(out_pipe)) ||
      (options.stderr_mode == Stream::Pipe && !make_pipe(err_pipe))) {
    // Saved first, because the close calls may overwrite errno.
    int error = errno;
    close_all();
    return std::unexpected(SpawnError{SpawnErrorKind::Other, std::strerror(error)});
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stream mode, int* fds, int target, bool is_input) {
    if (mode == Stream::Fd) {
      int source = target == 0 ? options.stdin_fd : target == 1 ? options.stdout_fd : options.stderr_fd;
      if (source >= 0) posix_spawn_file_actions_adddup2(&actions, source, target);
    } else if (mode == Stream::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, is_input ? fds[0] : fds[1], target);
    } else if (mode == Stream::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", is_input ? O_RDONLY : O_WRONLY, 0);
    }
  };
  wire(options.stdin_mode, in_pipe, 0, true);
  wire(options.stdout_mode, out_pipe, 1, false);
  wire(options.stderr_mode, err_pipe, 2, false);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGCHLD);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id equals the child's own, which is what lets
    // terminate_tracked_children address it as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);

  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the spawn call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> env;
  char** envp = environ;
  if (!options.extra_env.empty()) {
    // An extra entry replaces ours of the same name (getenv would find the first).
    auto overridden = [&](std::string_view entry) {
      auto equals = entry.find('=');
      if (equals == std::string_view::npos) return false;
      // The "=" is kept in the compared name so that only whole names match: for "LANG=C" it is
      // "LANG=", which an extra "LANG=de" replaces but an extra "LANGUAGE=de" does not.
      auto name = entry.substr(0, equals + 1);
      for (const auto& extra : options.extra_env) {
        if (std::string_view(extra).starts_with(name)) return true;
      }
      return false;
    };
    for (char** e = environ; e && *e; ++e) {
      if (!overridden(*e)) env_storage.emplace_back(*e);
    }
    for (const auto& extra : options.extra_env) env_storage.push_back(extra);
    // Pointers are taken only once env_storage is complete, since its growth would move the
    // strings and leave earlier pointers dangling.
    for (auto& entry : env_storage) env.push_back(entry.data());
    env.push_back(nullptr);
    envp = env.data();
  }

  pid_t pid = -1;
  int rc = children_die_with_parent()
               ? spawn_dying_with_parent(&pid, args.data(), envp, options, in_pipe, out_pipe, err_pipe)
               : ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    close_all();
    auto kind = (rc == ENOENT || rc == ENOTDIR) ? SpawnErrorKind::NotFound : SpawnErrorKind::Other;
    return std::unexpected(SpawnError{kind, std::strerror(rc)});
  }

  track(pid, options.new_process_group);
  Child child;
  child.pid_ = pid;
  // The child has its own copies of these ends. While we kept the write end of its output open,
  // drain would never see end of file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  child.stdin_fd_.reset(in_pipe[1]);
  child.stdout_fd_.reset(out_pipe[0]);
  child.stderr_fd_.reset(err_pipe[0]);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      status_(other.status_),
      detached_(other.detached_) {
  // Without an id the moved-from object's destructor neither kills nor reaps the child that now
  // belongs to this one.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped, unless finished or detached, before its fields
    // are overwritten.
    reset();
    pid_ = other.pid_;
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    stderr_fd_ = std::move(other.stderr_fd_);
    status_ = other.status_;
    detached_ = other.detached_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
  close_fds();
  // A set status_ means the id was already given back to the system, so it must not be signalled
  // or waited for again.
  if (pid_ > 0 && !status_ && !detached_) {
    ::kill(pid_, SIGKILL);
    (void)reap(pid_, true);
  }
  pid_ = -1;
}

void Child::close_fds() noexcept {
  stdin_fd_.reset();
  stdout_fd_.reset();
  stderr_fd_.reset();
}

void Child::close_stdin() { stdin_fd_.reset(); }

UniqueFd Child::take_stdin() { return std::move(stdin_fd_); }

UniqueFd Child::take_stderr() { return std::move(stderr_fd_); }

std::optional<ExitStatus> Child::try_wait() {
  // Once the status is cached, or with no child, the kernel is not asked again: the old id may
  // belong to another process by now.
  if (status_ || pid_ <= 0) return status_;
  if (auto raw = reap(pid_, false)) status_ = decode_status(*raw);
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  auto raw = reap(pid_, true);
  // A failed reap is cached as an empty status too, so later calls return at once; success() is
  // false for it.
  status_ = raw ? decode_status(*raw) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked before the deadline, so a timeout of zero still looks once. drain relies on this
    // when no time is left.
    if (auto status = try_wait()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::signal(int signal_number) {
  // try_wait reaps a child that has already ended, and then nothing is sent. One still unreaped
  // keeps its id reserved, so the signal cannot reach another process.
  if (pid_ > 0 && !try_wait()) ::kill(pid_, signal_number);
}

void Child::kill() { signal(SIGKILL); }

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  // A stopped child keeps SIGTERM pending until it is continued.
  signal(SIGCONT);
  // If the child ended after the first signal, the second one did nothing and this returns the
  // cached status.
  if (auto status = wait_for(grace)) return *status;
  kill();
  return wait();
}

void Child::detach() {
  // Takes the child off the list that terminate_tracked_children kills, while detached_ keeps
  // reset() from killing it.
  if (pid_ > 0) forget(pid_);
  close_fds();
  detached_ = true;
}

Child::DrainResult Child::drain(const std::function<void(std::string_view)>& on_stdout,
                                const std::function<void(std::string_view)>& on_stderr,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                const std::function<bool()>& stop_requested) {
  constexpr int kStopCheckMs = 50;
  DrainResult result;
  char buffer[65536];
  // Cleared on entry so that a stop asked for in an earlier drain does not end this one; from here
  // on a callback sets it.
  stop_draining_ = false;
  while ((stdout_fd_ || stderr_fd_) && !stop_draining_) {
    if (stop_requested && stop_requested()) {
      result.stopped = true;
      break;
    }
    pollfd fds[2];
    int count = 0;
    // Open streams are packed to the front, with -1 for a closed one. With only standard error
    // left, err_index is 0 and count is 1.
    int out_index = -1, err_index = -1;
    if (stdout_fd_) {
      out_index = count;
      fds[count++] = {stdout_fd_.get(), POLLIN, 0};
    }
    if (stderr_fd_) {
      err_index = count;
      fds[count++] = {stderr_fd_.get(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a millisecond left counts as passed. The killed
      // child is reaped by the wait() at the end.
      if (left.count() <= 0) {
        result.timed_out = true;
        kill();
        break;
      }
      // The cap keeps a far deadline within an int; the loop works out the rest anew. With 5000 ms
      // left it polls for 1000, or for 50 when a stop can be requested.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    // A child that writes nothing (stopped, hung) must not keep a stop request waiting.
    if (stop_requested && (wait_ms < 0 || wait_ms > kStopCheckMs)) wait_ms = kStopCheckMs;
    int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto pump = [&](int index, UniqueFd& fd, const std::function<void(std::string_view)>& sink) {
      // A hang-up is read as well: bytes may still be in the pipe, and the read that returns 0 is
      // what closes our end. After a poll that timed out revents is 0, so nothing is read and the
      // read cannot block.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (sink) sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file or a lasting error drops this stream; the loop goes on while the other is
        // open.
        fd.reset();
      }
    };
    pump(out_index, stdout_fd_, on_stdout);
    if (!stop_draining_) pump(err_index, stderr_fd_, on_stderr);
  }
  // Closed before any waiting: a child still writing after an early stop then gets SIGPIPE or
  // EPIPE rather than blocking forever on a full pipe that nobody reads.
  close_fds();
  if (result.stopped) {
    result.status = terminate();
    return result;
  }
  if (deadline && !result.timed_out) {
    // Streams closed; the child may still run (it closed them itself).
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (!wait_for(left)) {
      result.timed_out = true;
      kill();
    }
  }
  // When the deadline branch above already saw the child end, the first wait_for answers from the
  // cached status.
  if (stop_requested && !result.timed_out) {
    // Streams closed; the child may still run, and a stop request still ends it.
    while (!wait_for(std::chrono::milliseconds(kStopCheckMs))) {
      if (stop_requested()) {
        result.stopped = true;
        result.status = terminate();
        return result;
      }
    }
  }
  // Returns the cached status, or reaps after a kill. With neither deadline nor stop request, this
  // blocks until the child ends.
  result.status = wait();
  return result;
}

std::expected<Output, SpawnError> run(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.stdin_mode = options.stdin_data ? Stream::Pipe : Stream::Null;
  spawn_options.working_dir = options.working_dir;
  spawn_options.extra_env = options.extra_env;
  auto child = Child::spawn(argv, spawn_options);
  if (!child) return std::unexpected(child.error());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;

  // The input goes in from a thread of its own so a child that writes a lot before
  // reading everything cannot deadlock against us. The thread writes without blocking
  // and gives up once told to (the child ended, or was stopped, while a grandchild
  // may still hold the pipe open), and it is always joined: a joinable thread must
  // never be destroyed.
  std::atomic<bool> stop_feeding{false};
  std::thread feeder;
  // Covers the ways out that skip the join below, such as an exception. Being declared after
  // `child` and `feeder`, it is destroyed first, so the thread is joined before either goes.
  struct FeederJoin {
    std::thread& thread;
    std::atomic<bool>& stop;
    ~FeederJoin() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join_feeder{feeder, stop_feeding};
  if (options.stdin_data) {
    // The thread takes over the descriptor, so drain closing the child's streams cannot close it
    // in mid-write. The input is only referenced, which holds because the thread is joined before
    // run returns.
    feeder = std::thread([fd = child->take_stdin(), &data = *options.stdin_data, &stop_feeding]() mutable {
      // A child that ends before reading it all is an EPIPE here, not a SIGPIPE that
      // would end this whole program.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      std::string_view rest = data;
      while (!rest.empty() && !stop_feeding) {
        pollfd writable{fd.get(), POLLOUT, 0};
        // The 100 ms limit brings the loop back to look at stop_feeding even when the pipe stays
        // full.
        if (::poll(&writable, 1, 100) <= 0) continue;
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          break;
        }
        // A non-blocking write may take only a part: with 200000 bytes left and 65536 written,
        // 134464 remain for the next round.
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      fd.reset();  // the end of the input, at once
    });
  }
  Output output;
  bool capped = false;
  // Makes one callback per stream. `capped` is shared, so the first stream to pass the limit ends
  // the run for both.
  auto collect = [&](std::string& into) {
    return [&](std::string_view chunk) {
      if (capped) return;
      // Tested before appending, so the kept text never exceeds the limit. With a limit of 100 and
      // 90 held, a chunk of 10 is kept and one of 11 stops the run.
      if (into.size() + chunk.size() > options.max_output_bytes) {
        capped = true;
        child->kill();
        // The kill alone may not end the drain, since a grandchild can hold the pipes open.
        child->stop_draining();
        return;
      }
      into.append(chunk);
    };
  };
  auto drained = child->drain(collect(output.stdout_text), collect(output.stderr_text), deadline);
  stop_feeding = true;
  if (feeder.joinable()) feeder.join();
  // The limit takes precedence over status and timeout, and the output collected so far is
  // dropped.
  if (capped) {
    const std::string amount = files::size_text(options.max_output_bytes);
    return std::unexpected(SpawnError{
        SpawnErrorKind::Other,
        fmt::format("{} wrote more than {}", std::filesystem::path(argv.front()).filename().string(), amount)});
  }
  output.status = drained.status;
  output.timed_out = drained.timed_out;
  return output;
}

std::string failure_text(std::string_view stderr_bytes, std::string_view fallback) {
  std::string text(utf8::trim(utf8::sanitize(stderr_bytes)));
  if (text.empty()) return std::string(fallback);
  return text;
}

// Chunks may break anywhere, so an unfinished line waits in pending_: "ab\r\ncd" hands over "ab",
// and a following "e\n" hands over "cde". The view given to on_line_ points into pending_ and
// holds only during the call; the callback must copy what it keeps and must not feed this same
// splitter.
void LineSplitter::feed(std::string_view chunk) {
  pending_.append(chunk);
  std::size_t start = 0;
  while (true) {
    auto newline = pending_.find('\n', start);
    if (newline == std::string::npos) break;
    std::string_view line(pending_.data() + start, newline - start);
    // One "\r" at most is removed, and an empty line is still handed over.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line_(line);
    start = newline + 1;
  }
  // Erased once after the loop, so that many lines in one chunk do not each shift the rest of the
  // buffer.
  pending_.erase(0, start);
}

void LineSplitter::finish() {
  // Input that ended with a line feed leaves nothing pending, so no extra empty line is reported,
  // and a second call does nothing.
  if (!pending_.empty()) {
    std::string_view line(pending_);
    if (line.back() == '\r') line.remove_suffix(1);
    on_line_(line);
    pending_.clear();
  }
}

}  // namespace common::process
