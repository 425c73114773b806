// tallowmere-system-audio: records the system's audio output (the default output's
// monitor), captions live audio and translates the captions. Answers go to standard
// output, failures are one line on standard error with a non-zero exit status.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "apertium.hpp"
#include "pulse.hpp"
#include "recognizer.hpp"
#include "translator.hpp"

namespace {

using common::json::Json;
using namespace std::chrono_literals;
namespace pulse = sysaudio::pulse;

constexpr auto kConnectTimeout = 5000ms;
constexpr auto kPollInterval = 100ms;

// ---------------------------------------------------------------------------
// Command line

struct Arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  std::optional<std::string> value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool flag(const std::string& name) const { return flags.contains(name); }
};

struct UsageError {
  std::string message;
};

std::expected<Arguments, UsageError> parse_arguments(const std::vector<std::string>& args,
                                                     const std::set<std::string>& value_options,
                                                     const std::set<std::string>& flag_options) {
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (value_options.contains(arg)) {
      if (i + 1 >= args.size()) return std::unexpected(UsageError{arg + " needs a value"});
      parsed.values[arg] = args[++i];
    } else if (flag_options.contains(arg)) {
      parsed.flags.insert(arg);
    } else {
      return std::unexpected(UsageError{"unknown argument: " + arg});
    }
  }
  return parsed;
}

std::expected<int, UsageError> parse_seconds(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(UsageError{"--seconds is required"});
  int seconds = 0;
  bool digits = !text->empty() && text->size() <= 2 &&
                text->find_first_not_of("0123456789") == std::string::npos;
  if (digits) seconds = std::stoi(*text);
  if (!digits || seconds < 1 || seconds > 30) {
    return std::unexpected(UsageError{"--seconds must be a whole number from 1 to 30"});
  }
  return seconds;
}

int fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int usage(const UsageError& error) {
  std::fprintf(stderr, "invalid arguments: %s\n", error.message.c_str());
  return 2;
}

std::mutex g_output_mutex;

// One JSON value and a line feed, flushed at once: the reader acts on every line.
// Captions and translations come from two threads; each line stays whole.
bool print_line(const Json& value) {
  std::string line = common::json::dump_compact(value);
  line.push_back('\n');
  std::lock_guard lock(g_output_mutex);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return false;
  return std::fflush(stdout) == 0;
}

// ---------------------------------------------------------------------------
// When to end

std::atomic<bool> g_signalled{false};

void on_signal(int) { g_signalled = true; }

// The program that started us, taken first thing: a parent that dies while we are
// still setting up (the speech models take a moment to load) must be noticed too.
pid_t g_parent = 0;

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the loop's poll returns at once and the stop is seen.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// Ends a recording when the stop file says so, on a termination signal, or when
// the program that started us is gone: a recording must not outlive its owner.
class StopWatch {
 public:
  explicit StopWatch(std::optional<std::string> stop_file) : stop_file_(std::move(stop_file)), parent_(g_parent) {}

  bool should_stop() const {
    if (g_signalled) return true;
    if (::getppid() != parent_) return true;
    return stop_file_ && holds_stop(*stop_file_);
  }

 private:
  static bool holds_stop(const std::string& path) {
    // Read without following a link: the name is in a shared folder.
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    fd.reset();
    if (n <= 0) return false;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    text.remove_prefix(first);
    text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
    return text == "stop";
  }

  std::optional<std::string> stop_file_;
  pid_t parent_;
};

// ---------------------------------------------------------------------------
// The sound server

// Whether system audio can be recorded: the monitor's name, or the reason not.
struct Server {
  std::unique_ptr<pulse::Connection> connection;
  pulse::Devices devices;
};

std::expected<Server, std::string> open_server() {
  auto connection = pulse::Connection::open(kConnectTimeout);
  if (!connection) return std::unexpected("Could not connect to the sound server: " + connection.error() + ".");
  auto devices = (*connection)->devices(kConnectTimeout);
  if (!devices) return std::unexpected("The sound server did not list its devices: " + devices.error() + ".");
  return Server{std::move(*connection), std::move(*devices)};
}

std::expected<std::string, std::string> monitor_source(const Server& server) {
  if (server.devices.default_sink.empty()) {
    return std::unexpected(std::string("The sound server has no default output device."));
  }
  if (server.devices.monitor_source.empty()) {
    return std::unexpected(std::string("The default output device has no monitor source."));
  }
  return server.devices.monitor_source;
}

double unix_seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// record

int command_record(const std::vector<std::string>& args) {
  auto parsed = parse_arguments(args, {"--output", "--stop-file", "--start-file", "--seconds"}, {});
  if (!parsed) return usage(parsed.error());
  auto output = parsed->value("--output");
  if (!output) return usage({"--output is required"});
  std::optional<int> seconds;
  if (parsed->value("--seconds")) {
    auto value = parse_seconds(parsed->value("--seconds"));
    if (!value) return usage(value.error());
    seconds = *value;
  } else if (!parsed->value("--stop-file")) {
    return usage({"either --seconds or --stop-file is required"});
  }
  auto start_file = parsed->value("--start-file");

  auto server = open_server();
  if (!server) return fail(server.error());
  auto monitor = monitor_source(*server);
  if (!monitor) return fail(monitor.error());

  // Appended to, never followed through a link, owner-only when we create it.
  common::UniqueFd fd(::open(output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("Could not open the output file {}: {}.", *output, std::strerror(errno)));

  const std::uint64_t limit = seconds ? static_cast<std::uint64_t>(*seconds) * pulse::kSampleRate : 0;
  std::uint64_t written = 0;
  bool started = false;
  std::optional<std::string> write_error;
  double start = 0.0;
  // A power loss costs at most about a second of the recording.
  common::files::PeriodicSync sync;
  auto on_samples = [&](std::span<const float> samples, std::chrono::nanoseconds age) {
    if (write_error) return;
    if (!started) {
      started = true;
      start = unix_seconds_now() - std::chrono::duration<double>(age).count();
      if (start_file) {
        common::UniqueFd start_fd(
            ::open(start_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (start_fd) {
          // A recording without its start time is still worth keeping.
          (void)common::files::write_fd(start_fd.get(), fmt::format("{:.6f}\n", start));
        }
      }
    }
    std::size_t count = samples.size();
    if (limit && written + count > limit) count = static_cast<std::size_t>(limit - written);
    if (count == 0) return;
    auto result = common::files::write_fd(
        fd.get(), std::string_view(reinterpret_cast<const char*>(samples.data()), count * sizeof(float)));
    if (!result) write_error = result.error();
    written += count;
    sync.after_write(fd.get());
  };

  auto stream = pulse::RecordStream::open(*server->connection, *monitor, "system audio recording", on_samples,
                                          kConnectTimeout);
  if (!stream) {
    fd.reset();
    return fail("Could not record the system audio: " + stream.error() + ".");
  }

  StopWatch stop(parsed->value("--stop-file"));
  std::optional<std::string> failure;
  // After the stop, what was heard before it may still be on its way from the
  // server: it is taken for a short while, so the recording reaches the stop.
  std::optional<double> stop_requested;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  while (true) {
    bool alive = server->connection->iterate(drain_deadline ? 20ms : kPollInterval);
    if (write_error) {
      failure = "Could not write the recording: " + *write_error + ".";
      break;
    }
    if (limit && written >= limit) break;
    if (!alive || (*stream)->failure()) {
      failure = "The system audio stream ended: " + (*stream)->failure().value_or(server->connection->error_text()) + ".";
      break;
    }
    if (!stop_requested && stop.should_stop()) {
      stop_requested = unix_seconds_now();
      drain_deadline = std::chrono::steady_clock::now() + 500ms;
    }
    if (stop_requested) {
      double reached = start + static_cast<double>(written) / pulse::kSampleRate;
      if ((started && reached >= *stop_requested) || std::chrono::steady_clock::now() >= *drain_deadline) break;
    }
  }
  stream->reset();
  sync.sync_now(fd.get());
  // The recording must last: a close that fails may have lost what was written.
  auto closed = fd.close();
  if (failure) return fail(*failure);
  if (!closed) return fail("Could not write the recording: " + closed.error() + ".");
  return 0;
}

// ---------------------------------------------------------------------------
// status and probe

int command_status(const std::vector<std::string>& args) {
  auto parsed = parse_arguments(args, {}, {});
  if (!parsed) return usage(parsed.error());
  Json answer = Json::object();
  auto server = open_server();
  std::expected<std::string, std::string> monitor =
      server ? monitor_source(*server) : std::expected<std::string, std::string>(std::unexpected(server.error()));
  answer["available"] = monitor.has_value();
  answer["status"] = monitor ? "available" : "unavailable";
  if (!monitor) answer["reason"] = monitor.error();
  return print_line(answer) ? 0 : 1;
}

int command_probe(const std::vector<std::string>& args) {
  auto parsed = parse_arguments(args, {"--seconds"}, {});
  if (!parsed) return usage(parsed.error());
  auto seconds = parse_seconds(parsed->value("--seconds"));
  if (!seconds) return usage(seconds.error());

  auto server = open_server();
  if (!server) return fail(server.error());
  auto monitor = monitor_source(*server);
  if (!monitor) return fail(monitor.error());

  // Presentation times are on the monotonic clock: when the first buffer was heard,
  // then the stream's own sample count from there.
  std::uint64_t buffers = 0, samples_seen = 0;
  double first = 0.0, last = 0.0;
  auto on_samples = [&](std::span<const float> samples, std::chrono::nanoseconds age) {
    if (buffers == 0) first = monotonic_seconds_now() - std::chrono::duration<double>(age).count();
    last = first + static_cast<double>(samples_seen) / pulse::kSampleRate;
    samples_seen += samples.size();
    ++buffers;
  };
  auto stream = pulse::RecordStream::open(*server->connection, *monitor, "system audio probe", on_samples,
                                          kConnectTimeout);
  if (!stream) return fail("Could not record the system audio: " + stream.error() + ".");

  StopWatch stop(std::nullopt);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  while (std::chrono::steady_clock::now() < deadline && !stop.should_stop()) {
    if (!server->connection->iterate(kPollInterval) || (*stream)->failure()) {
      return fail("The system audio stream ended: " +
                  (*stream)->failure().value_or(server->connection->error_text()) + ".");
    }
  }
  stream->reset();

  Json answer = Json::object();
  answer["bufferCount"] = buffers;
  if (buffers > 0) {
    answer["firstPresentationSeconds"] = common::json::from_f64(first);
    answer["lastPresentationSeconds"] = common::json::from_f64(last);
    answer["observedDurationSeconds"] =
        common::json::from_f64(static_cast<double>(samples_seen) / pulse::kSampleRate);
  } else {
    answer["firstPresentationSeconds"] = nullptr;
    answer["lastPresentationSeconds"] = nullptr;
    answer["observedDurationSeconds"] = nullptr;
  }
  return print_line(answer) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// live and translation-status

// The language the captions are in: only the English model exists here, so
// captions are English whatever --language says, and are translated from English.
constexpr std::string_view kCaptionLanguage = "en";
// What the translator may still do once the captions have ended: the caller kills
// us 3 s after asking us to stop.
constexpr auto kTranslationGrace = 1500ms;

// The recogniser writes in lower case, where English's "i" (and "i'm", "i'll", ...)
// is a word the translator does not know.
std::string english_for_translation(std::string_view text) {
  std::string out(text);
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find(' ', start);
    if (end == std::string::npos) end = out.size();
    std::string_view word(out.data() + start, end - start);
    if (word == "i" || word.starts_with("i'")) out[start] = 'I';
    start = end + 1;
  }
  return out;
}

// The translator for captions into `target`, when the pair is installed; else the
// pair's status for the caller, as a "status" line. A mode that cannot be run is
// told on standard error; the captions go on either way.
std::unique_ptr<sysaudio::translator::CaptionTranslator> start_translator(const std::string& target,
                                                                          std::atomic<bool>& output_ok) {
  const auto dir = sysaudio::apertium::modes_dir();
  auto mode = sysaudio::apertium::find_mode(dir, kCaptionLanguage, target);
  if (!mode) {
    Json status = Json::object();
    status["type"] = "status";
    status["translationStatus"] = sysaudio::apertium::pair_status(dir, kCaptionLanguage, target);
    if (!print_line(status)) output_ok = false;
    return nullptr;
  }
  auto cannot = [&](const std::string& why) {
    std::fprintf(stderr, "Could not start the translator %s: %s.\n", mode->stem().c_str(), why.c_str());
    return nullptr;
  };
  auto text = common::files::read_all(*mode);
  if (!text) return cannot(text.error());
  auto programs = sysaudio::apertium::pipeline_of(*text);
  if (!programs) return cannot(programs.error());
  auto translator = sysaudio::translator::CaptionTranslator::start(
      std::move(*programs),
      [&output_ok](const sysaudio::translator::Request& request, const std::string& translation) {
        if (!output_ok) return;
        Json line = Json::object();
        line["type"] = "translation";
        line["source"] = request.source;
        line["id"] = request.id;
        line["text"] = translation;
        if (!print_line(line)) output_ok = false;
      },
      [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); });
  if (!translator) return cannot(translator.error());
  return std::move(*translator);
}

struct LiveSource {
  std::string name;  // "mic" or "system"
  std::string device;
  std::unique_ptr<sysaudio::recognizer::ChunkRecognizer> recognizer;
  std::unique_ptr<pulse::RecordStream> stream;
};

int command_live(const std::vector<std::string>& args) {
  auto parsed = parse_arguments(args, {"--stop-file", "--language", "--translate-to"}, {"--no-mic", "--no-system"});
  if (!parsed) return usage(parsed.error());
  auto stop_file = parsed->value("--stop-file");
  if (!stop_file) return usage({"--stop-file is required"});

  std::vector<std::string> wanted;
  if (!parsed->flag("--no-mic")) wanted.push_back("mic");
  if (!parsed->flag("--no-system")) wanted.push_back("system");

  std::atomic<bool> output_ok{true};
  // Declared before the sources, so it outlives their recognisers, which feed it.
  std::unique_ptr<sysaudio::translator::CaptionTranslator> translator;
  if (auto target = parsed->value("--translate-to")) {
    translator = start_translator(*target, output_ok);
    // With nothing to caption there is nothing to translate.
    if (wanted.empty()) translator.reset();
  }

  std::vector<LiveSource> sources;
  if (!wanted.empty()) {
    auto server_result = open_server();
    if (!server_result) return fail(server_result.error());
    Server server = std::move(*server_result);
    std::vector<std::string> notes;
    for (const auto& name : wanted) {
      LiveSource source{name, {}, nullptr, nullptr};
      if (name == "system") {
        auto monitor = monitor_source(server);
        if (!monitor) {
          notes.push_back(monitor.error());
          continue;
        }
        source.device = *monitor;
      } else {
        if (server.devices.default_source.empty()) {
          notes.push_back("The sound server has no microphone.");
          continue;
        }
        source.device = server.devices.default_source;
      }
      sources.push_back(std::move(source));
    }
    if (sources.empty()) return fail(notes.front());

    auto* translate = translator.get();
    for (auto& source : sources) {
      std::string label = source.name;
      auto recognizer = sysaudio::recognizer::ChunkRecognizer::create(
          TALLOWMERE_POCKETSPHINX_MODEL_DIR,
          [&output_ok, label, translate](const sysaudio::recognizer::Caption& caption) {
            if (!output_ok) return;
            Json segment = Json::object();
            segment["type"] = "segment";
            segment["source"] = label;
            segment["id"] = caption.id;
            segment["text"] = caption.text;
            segment["isFinal"] = caption.is_final;
            if (!print_line(segment)) output_ok = false;
            // Only once the caption is out: its translation always comes after it.
            if (translate && caption.is_final) {
              translate->add({label, caption.id, english_for_translation(caption.text)});
            }
          });
      if (!recognizer) return fail(recognizer.error());
      source.recognizer = std::move(*recognizer);
    }
    for (auto& source : sources) {
      auto* recognizer = source.recognizer.get();
      auto stream = pulse::RecordStream::open(
          *server.connection, source.device, source.name == "mic" ? "live microphone" : "live system audio",
          [recognizer](std::span<const float> samples, std::chrono::nanoseconds) { recognizer->feed(samples); }, kConnectTimeout);
      if (!stream) return fail("Could not record the " + source.name + " audio: " + stream.error() + ".");
      source.stream = std::move(*stream);
    }
    // A source we could not open is told once the captions end.
    for (const auto& note : notes) std::fprintf(stderr, "%s\n", note.c_str());

    StopWatch stop(stop_file);
    while (output_ok && !stop.should_stop()) {
      bool alive = server.connection->iterate(kPollInterval);
      for (auto& source : sources) {
        if (!alive || source.stream->failure()) {
          return fail("The " + source.name + " audio stream ended: " +
                      source.stream->failure().value_or(server.connection->error_text()) + ".");
        }
      }
    }
    for (auto& source : sources) {
      source.stream.reset();
      source.recognizer->finish();
    }
    if (translator) translator->finish(std::chrono::steady_clock::now() + kTranslationGrace);
    return 0;
  }

  StopWatch stop(stop_file);
  while (output_ok && !stop.should_stop()) std::this_thread::sleep_for(kPollInterval);
  return 0;
}

int command_translation_status(const std::vector<std::string>& args) {
  auto parsed = parse_arguments(args, {"--target", "--source"}, {});
  if (!parsed) return usage(parsed.error());
  auto target = parsed->value("--target");
  if (!target) return usage({"--target is required"});
  // Without a source, the pair is the one live captions would use.
  const std::string source = parsed->value("--source").value_or(std::string(kCaptionLanguage));
  const auto status = sysaudio::apertium::pair_status(sysaudio::apertium::modes_dir(), source, *target);
  Json answer = Json::object();
  answer["status"] = status;
  answer["source"] = source;
  answer["target"] = *target;
  // Beside the record, for the settings' button that leads to installing it.
  if (status == sysaudio::apertium::kNeedsDownload) {
    answer["package"] = *sysaudio::apertium::package_for(source, *target);
  }
  return print_line(answer) ? 0 : 1;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage({"a command is required: record, status, probe, live or translation-status"});
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "record") return command_record(args);
  if (command == "status") return command_status(args);
  if (command == "probe") return command_probe(args);
  if (command == "live") return command_live(args);
  if (command == "translation-status") return command_translation_status(args);
  return usage({"unknown command: " + command});
}

}  // namespace

int main(int argc, char** argv) {
  g_parent = ::getppid();
  install_signal_handlers();
  // Whatever escapes a command (an allocation failure, a library's exception) is
  // the program's one failure line, as every other failure is.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("The system audio program failed.");
  }
}
