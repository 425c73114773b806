// The live-subtitle program: start, the reader that forwards its lines, the stop,
// and the translation-status query.
#include "live_subtitles/live_subtitles.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/system.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace live_subtitles {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

// Both read helpers pass this as the length to read, so any buffer given to them must hold at
// least this many bytes. It doesn't limit a line, which may span several chunks.
constexpr std::size_t kReadBuffer = 8192;
// What is kept of standard error; a program that floods it loses the rest, not us.
constexpr std::size_t kStderrCap = 64 * 1024;
// The time a stop request gives the program to leave by itself; the caller of stop() is blocked
// for that long at worst before the kill.
constexpr auto kStopWait = std::chrono::seconds(3);

void emit(common::events::EventSink& events, const json::Json& payload) { events.emit(kEventName, payload); }

// The base of the events made up here, "error" and "ended"; the program's own events are forwarded
// as parsed.
json::Json typed(const char* type) {
  json::Json out = json::Json::object();
  out["type"] = type;
  return out;
}

// Turns one line of standard output into one event. A bad line is logged and dropped, a blank one
// dropped without a word, and reading goes on in either case.
void forward_line(common::events::EventSink& events, std::string_view line) {
  // A line that is not UTF-8 is one bad line, not the end of the captions: the
  // program runs on and would die of a broken pipe if we stopped reading.
  if (!common::utf8::is_valid(line)) {
    common::log::warn(kLogTarget, "invalid live subtitle event: {}: {}", "invalid UTF-8",
                      common::utf8::sanitize(line));
    return;
  }
  std::string_view trimmed = common::strings::trim_ascii(line);
  if (trimmed.empty()) return;
  auto value = json::parse(trimmed);
  if (!value) {
    // The line can be logged as it is, because it has already passed the UTF-8 check; the branch
    // above has to sanitize it first.
    common::log::warn(kLogTarget, "invalid live subtitle event: {}: {}", value.error(), line);
    return;
  }
  // Any valid JSON is passed on, whatever its type or fields.
  emit(events, *value);
}

// One read; false once the stream has ended or failed.
bool read_into(int fd, char* buffer, const std::function<void(std::string_view)>& sink) {
  while (true) {
    ssize_t n = ::read(fd, buffer, kReadBuffer);
    if (n > 0) {
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      return true;
    }
    // A signal interrupted the read before any data came, so the stream is still good and the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read just now isn't the end: true keeps the stream in the poll set. A read of 0
    // bytes falls through to false, which takes it out.
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Everything already in the pipe, without waiting for more.
void drain_now(int fd, char* buffer, const std::function<void(std::string_view)>& sink) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Ends at end of file, on an error, or when the pipe is empty. The last case needs the
  // non-blocking flag: with a writer still holding the pipe, a plain read would wait here and hold
  // up the join in end_reader.
  while (true) {
    ssize_t n = ::read(fd, buffer, kReadBuffer);
    if (n > 0) {
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// An explicit path wins and isn't checked here; without one the helper lookup decides, and its
// error reaches the caller unchanged.
std::expected<fs::path, std::string> resolve_program(const std::optional<fs::path>& program) {
  if (program) return *program;
  return audio::system::helper_path();
}

}  // namespace

LiveSubtitleOptions options_from_settings(const settings::AppSettings& settings, bool with_capture, bool mic,
                                          bool system) {
  LiveSubtitleOptions options;
  options.language = settings.language;
  // A saved target language has no effect while translation is off: the option stays empty and
  // live_arguments leaves the flag out.
  if (settings.subtitle_translation_enabled) options.translate_to = settings.subtitle_target_language;
  options.with_capture = with_capture;
  options.mic = mic;
  options.system = system;
  return options;
}

// Arguments only; launch puts the executable in front. For example, language "en", no translation,
// microphone on and system audio off give: live --stop-file <path> --language en --no-system.
std::vector<std::string> live_arguments(const LiveSubtitleOptions& options, const fs::path& stop_file) {
  std::vector<std::string> args{"live", "--stop-file", stop_file.string()};
  if (options.language) {
    args.push_back("--language");
    args.push_back(*options.language);
  }
  if (options.translate_to) {
    args.push_back("--translate-to");
    args.push_back(*options.translate_to);
  }
  // A wanted source adds nothing; only an unwanted one is named.
  if (!options.mic) args.push_back("--no-mic");
  if (!options.system) args.push_back("--no-system");
  return args;
}

// The reader thread's body. It runs until both streams have ended or wake_fd becomes readable,
// then sends an "error" event if standard error gave a message, and "ended" last.
void forward_events(common::events::EventSink& events, int stdout_fd, int stderr_fd, int wake_fd) {
  char buffer[kReadBuffer];
  common::process::LineSplitter lines([&](std::string_view line) { forward_line(events, line); });
  std::string stderr_bytes;
  auto on_stdout = [&](std::string_view chunk) { lines.feed(chunk); };
  auto on_stderr = [&](std::string_view chunk) {
    // Takes only what still fits: with 65000 bytes kept, an 8192-byte chunk adds 536 and later
    // ones add nothing. The pipe is still read after that, so the program never blocks on a full
    // one.
    if (stderr_bytes.size() < kStderrCap) stderr_bytes.append(chunk.substr(0, kStderrCap - stderr_bytes.size()));
  };

  bool out_open = stdout_fd >= 0;
  bool err_open = stderr_fd >= 0;
  bool woken = false;
  while ((out_open || err_open) && !woken) {
    // Rebuilt each round, since a stream that has ended must not be polled again: its hang-up
    // would make every poll return at once. The wake descriptor therefore moves: index 2 with both
    // streams open, 1 with one.
    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, err_index = -1;
    if (out_open) {
      out_index = static_cast<int>(count);
      fds[count++] = {stdout_fd, POLLIN, 0};
    }
    if (err_open) {
      err_index = static_cast<int>(count);
      fds[count++] = {stderr_fd, POLLIN, 0};
    }
    const int wake_index = static_cast<int>(count);
    fds[count++] = {wake_fd, POLLIN, 0};
    // No timeout is set, so a silent program costs nothing; the wake descriptor is what gets the
    // thread out of here.
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[wake_index].revents != 0) woken = true;
    // Any returned event leads to a read, not just POLLIN: a closed pipe may report only a
    // hang-up, and the read that then returns 0 is what marks it ended.
    if (out_index >= 0 && fds[out_index].revents != 0) out_open = read_into(stdout_fd, buffer, on_stdout);
    if (err_index >= 0 && fds[err_index].revents != 0) err_open = read_into(stderr_fd, buffer, on_stderr);
  }
  if (woken) {
    // The program has been reaped; a grandchild may still hold the pipes open.
    if (out_open) drain_now(stdout_fd, buffer, on_stdout);
    if (err_open) drain_now(stderr_fd, buffer, on_stderr);
  }
  // Comes after the last feed and before the events below, so that a line it still yields goes out
  // ahead of "error" and "ended".
  lines.finish();

  // The exit status plays no part here. The empty fallback means that no message from standard
  // error gives no "error" event.
  std::string message = common::process::failure_text(stderr_bytes, "");
  if (!message.empty()) {
    json::Json error = typed("error");
    error["message"] = message;
    emit(events, error);
  }
  emit(events, typed("ended"));
}

// ---------------------------------------------------------------------------
// The session

LiveSubtitleProcess::LiveSubtitleProcess(common::files::TempFile stop_file, common::process::Child child,
                                         bool with_capture, common::UniqueFd wake_fd)
    : stop_path_(stop_file.path()),
      stop_file_(std::move(stop_file)),
      child_(std::move(child)),
      with_capture_(with_capture),
      wake_fd_(std::move(wake_fd)) {}

// Without an earlier stop() the program is killed at once, with no stop file written and no grace
// period. The reader must be joined here, because destroying a joinable std::thread terminates the
// process.
LiveSubtitleProcess::~LiveSubtitleProcess() {
  if (!stopped_) {
    stopped_ = true;
    child_.kill();
    child_.wait();
    end_reader();
  }
}

// Called once the program has been reaped. Does nothing if the reader never started, as when
// launch fails to create the thread.
void LiveSubtitleProcess::end_reader() {
  if (!reader_.joinable()) return;
  // An eventfd takes an 8-byte integer and adds it to its counter. The reader only polls it and
  // never reads it, so it stays readable and the wake-up isn't lost if the reader is busy at that
  // moment.
  const std::uint64_t one = 1;
  while (::write(wake_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  reader_.join();
}

// Creates the stop file, starts the program, then the reader. Each piece is owned by a local until
// the record takes it over, so an early return releases what was made so far.
std::expected<std::shared_ptr<LiveSubtitleProcess>, std::string> LiveSubtitleProcess::launch(
    std::shared_ptr<common::events::EventSink> events, const LiveSubtitleOptions& options,
    const std::optional<fs::path>& program) {
  auto started_failed = [](const std::string& why) {
    return std::unexpected(fmt::format("failed to start live subtitle helper: {}", why));
  };
  const fs::path stop_path = common::files::temp_name("live-subtitles-stop-");
  auto executable = resolve_program(program);
  if (!executable) return std::unexpected(executable.error());
  auto stop_file = common::files::TempFile::create(stop_path);
  if (!stop_file) return started_failed(fmt::format("{}: {}", stop_path.string(), stop_file.error()));

  std::vector<std::string> argv = live_arguments(options, stop_path);
  argv.insert(argv.begin(), executable->string());
  common::process::SpawnOptions spawn;
  spawn.stdin_mode = common::process::Stream::Inherit;
  spawn.stdout_mode = common::process::Stream::Pipe;
  spawn.stderr_mode = common::process::Stream::Pipe;
  auto child = common::process::Child::spawn(argv, spawn);
  if (!child) return started_failed(child.error().message);
  if (child->stdout_fd() < 0) return std::unexpected(std::string("live subtitle helper has no stdout"));

  common::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return started_failed(std::strerror(errno));  // the child goes with its handle
  // Taken before the owner is moved into the record, for the thread to use.
  const int wake_fd = wake.get();
  std::shared_ptr<LiveSubtitleProcess> process(
      new LiveSubtitleProcess(std::move(*stop_file), std::move(*child), options.with_capture, std::move(wake)));
  try {
    // The thread gets plain descriptors, not the shared record: holding that would keep the record
    // alive, and its destructor from running, while the program talks. They stay open long enough
    // because the record joins the thread before its members go.
    process->reader_ = std::thread([events = std::move(events), out = process->child_.stdout_fd(),
                                    err = process->child_.stderr_fd(), wake_fd] {
      try {
        // An exception leaving a thread's function would terminate the whole process, so it ends
        // as a log entry.
        forward_events(*events, out, err, wake_fd);
      } catch (const std::exception& error) {
        common::log::error(kLogTarget, "live subtitle reader failed: {}", error.what());
      }
    });
  } catch (const std::system_error& error) {
    return started_failed(error.what());  // the process record kills the program
  }
  return process;
}

// Asks through the stop file, then forces. It blocks until the program is gone and the reader has
// sent its last event; a second call returns at once.
void LiveSubtitleProcess::stop() {
  if (stopped_) return;
  // Set first, so the destructor won't kill and wait again.
  stopped_ = true;
  (void)stop_file_.write_all("stop");
  // A program that exits after one second is never killed; one still running after three is killed
  // and then reaped.
  if (!child_.wait_for(kStopWait)) {
    child_.kill();
    child_.wait();
  }
  // Only after the program has gone, so the reader's final drain includes the last lines it wrote.
  end_reader();
  // Removed now rather than with the record, which a caller may keep a while.
  common::files::TempFile gone = std::move(stop_file_);
}

std::expected<std::shared_ptr<LiveSubtitleProcess>, std::string> start(
    std::shared_ptr<common::events::EventSink> events, const LiveSubtitleOptions& options,
    const std::optional<fs::path>& program) {
  return LiveSubtitleProcess::launch(std::move(events), options, program);
}

// A null handle is accepted and ignored. Other holders may keep the record, which is then merely
// stopped.
void stop(std::shared_ptr<LiveSubtitleProcess> process) {
  if (process) process->stop();
}

// ---------------------------------------------------------------------------
// Translation status

void to_json(json::Json& out, const TranslationStatus& status) {
  out = json::Json::object();
  out["status"] = status.status;
  out["source"] = status.source;
  out["target"] = status.target;
}

// All three fields are required strings; the first that is missing or of another type ends the
// decoding with its error.
std::expected<TranslationStatus, std::string> read_json(const json::Json& value,
                                                        std::type_identity<TranslationStatus>) {
  auto reader = json::RecordReader::open(value, "struct TranslationStatus", {"status", "source", "target"});
  if (!reader) return std::unexpected(reader.error());
  TranslationStatus status;
  for (auto [key, field] : {std::pair{"status", &status.status}, std::pair{"source", &status.source},
                            std::pair{"target", &status.target}}) {
    auto text = reader->required<std::string>(key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return status;
}

namespace {

// The program's translation-status answer as JSON.
std::expected<json::Json, std::string> run_translation_status(const std::optional<std::string>& source,
                                                              const std::string& target,
                                                              const std::optional<fs::path>& program) {
  auto executable = resolve_program(program);
  if (!executable) return std::unexpected(executable.error());
  std::vector<std::string> argv{executable->string(), "translation-status", "--target", target};
  if (source) {
    argv.push_back("--source");
    argv.push_back(*source);
  }
  // The program asks the system's translation service, which may never answer: the
  // page waits for this command, so it gets a limit.
  auto output = common::process::run(argv, {.timeout = kTranslationStatusTimeout});
  if (!output) return std::unexpected(fmt::format("failed to run translation status helper: {}", output.error().message));
  // Checked ahead of the exit status, so that a timeout gets its own message instead of a general
  // failure.
  if (output->timed_out) {
    return std::unexpected(fmt::format("Translation status helper did not answer within {} s.",
                                       std::chrono::duration_cast<std::chrono::seconds>(kTranslationStatusTimeout).count()));
  }
  if (!output->status.success()) {
    // The program's own words from standard error are preferred; the fixed sentence is the
    // fallback.
    return std::unexpected(common::process::failure_text(output->stderr_text, "Translation status helper failed."));
  }
  auto parsed = json::parse(output->stdout_text);
  if (!parsed) return std::unexpected(fmt::format("invalid translation status response: {}", parsed.error()));
  return std::move(*parsed);
}

}  // namespace

std::expected<TranslationStatus, std::string> translation_status(const std::optional<std::string>& source,
                                                                 const std::string& target,
                                                                 const std::optional<fs::path>& program) {
  auto answer = run_translation_status(source, target, program);
  if (!answer) return std::unexpected(answer.error());
  auto status = json::decode<TranslationStatus>(*answer);
  if (!status) return std::unexpected(fmt::format("invalid translation status response: {}", status.error()));
  return status;
}

// Three outcomes: an error when the query fails, an empty optional when there is no package to
// report, or the package's name. A "needsDownload" answer with "package" set to "x" gives "x".
std::expected<std::optional<std::string>, std::string> missing_translation_package(
    const std::optional<std::string>& source, const std::string& target, const std::optional<fs::path>& program) {
  auto answer = run_translation_status(source, target, program);
  if (!answer) return std::unexpected(answer.error());
  auto status = json::decode<TranslationStatus>(*answer);
  if (!status) return std::unexpected(fmt::format("invalid translation status response: {}", status.error()));
  if (status->status != "needsDownload" || !answer->is_object()) return std::optional<std::string>{};
  // Read from the raw answer because TranslationStatus doesn't carry this field. A missing or
  // non-string value counts as no package, not as an error.
  auto package = answer->find("package");
  if (package == answer->end() || !package->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(package->get<std::string>());
}

}  // namespace live_subtitles
