// Starting, querying and stopping the tests' private PulseAudio server.
#include "support/pulse_server.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/time.hpp"
#include "support/test_env.hpp"

namespace test_support {

namespace fs = std::filesystem;

namespace {

// The microphone's module and its arguments, as the server's script and pactl take them.
std::string microphone_module() {
  // Its master is the monitor of the null sink, so whatever a test plays into the sink is heard on
  // this microphone. add_microphone() splits the text at white space, so none of the names put in
  // here may contain a space.
  return fmt::format("module-remap-source master={0}.monitor source_name={1} source_properties=device.description={2}",
                     PulseServer::kSinkName, PulseServer::kMicrophoneName, PulseServer::kMicrophoneDescription);
}

}  // namespace

// An early return destroys `server`, and its destructor stops the daemon if one was started. The
// environment is changed last, so a failed start leaves it alone.
std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(PulseServerOptions options) {
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->dir_ = test_root() / ("pulse-" + common::time::nanos_stamp());
  for (const char* sub : {"run", "config"}) fs::create_directories(server->dir_ / sub);

  const fs::path script = server->dir_ / "pa.pa";
  {
    // The inner block closes the script before the daemon is started to read it.
    std::ofstream out(script);
    // The sink is loaded first because the default and the microphone refer to it by name.
    // Anonymous access lets clients connect without sharing a cookie with the server.
    out << fmt::format(
        "load-module module-null-sink sink_name={0} sink_properties=device.description=TallowmereTestSink "
        "rate={1} channels={2}\n"
        "load-module module-native-protocol-unix auth-anonymous=1 socket={3}\n"
        "set-default-sink {0}\n",
        kSinkName, options.rate, options.channels, (server->dir_ / "native").string());
    if (options.microphone) {
      out << fmt::format("load-module {}\nset-default-source {}\n", microphone_module(), kMicrophoneName);
    } else {
      // With no microphone, the sink's monitor is the default source, so recording from the
      // default still hears what is played.
      out << fmt::format("set-default-source {}.monitor\n", kSinkName);
    }
  }

  common::process::SpawnOptions spawn;
  spawn.stdout_mode = common::process::Stream::Null;
  spawn.stderr_mode = common::process::Stream::Null;
  // Own folders keep the daemon away from the user's settings and from the runtime files of a
  // sound server that is already running.
  spawn.extra_env = {"HOME=" + server->dir_.string(), "XDG_RUNTIME_DIR=" + (server->dir_ / "run").string(),
                     "XDG_CONFIG_HOME=" + (server->dir_ / "config").string()};
  // `-n` skips the default script, so only ours is loaded. The idle time of -1 keeps the server up
  // between clients, and without daemonizing it stays our child, which try_wait() and the
  // destructor depend on.
  auto daemon = common::process::Child::spawn(
      {"pulseaudio", "-n", "-F", script.string(), "--exit-idle-time=-1", "--daemonize=no",
       "--log-target=file:" + (server->dir_ / "pa.log").string()},
      spawn);
  if (!daemon) return std::unexpected("could not start pulseaudio: " + daemon.error().message);
  server->daemon_ = std::move(*daemon);

  // A successful spawn says only that the program began, so the server is asked until it answers.
  // The deadline is looked at after an attempt, and one attempt may take five seconds, so giving
  // up can come later than 15 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (true) {
    if (server->daemon_->try_wait()) {
      return std::unexpected("pulseaudio ended at start; see " + (server->dir_ / "pa.log").string());
    }
    auto info = server->run_tool({"pactl", "info"}, std::chrono::seconds(5));
    if (info && info->status.success()) break;
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("pulseaudio did not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The very first stream of a fresh null sink waits about a second for samples;
  // one short recording here keeps that out of the tests.
  const std::string warmed = options.microphone ? kMicrophoneName : fmt::format("{}.monitor", kSinkName);
  (void)server->run_tool({"parecord", "--raw", "--device=" + warmed, "/dev/null"}, std::chrono::milliseconds(1500));

  if (options.export_environment) {
    // Copied before setenv, which may invalidate the pointer. If the variable was not set, the
    // member stays empty and the destructor removes the variable instead of leaving it blank.
    if (const char* previous = std::getenv("PULSE_SERVER")) server->previous_server_ = previous;
    ::setenv("PULSE_SERVER", server->address().c_str(), 1);
    server->exported_ = true;
  }
  return server;
}

// Ending is asked for with SIGTERM and forced after five seconds; the final wait collects the
// process in both cases. `daemon_` is empty when the spawn itself failed.
PulseServer::~PulseServer() {
  if (exported_) {
    if (previous_server_) {
      ::setenv("PULSE_SERVER", previous_server_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  if (daemon_) {
    daemon_->signal(SIGTERM);
    if (!daemon_->wait_for(std::chrono::seconds(5))) daemon_->kill();
    daemon_->wait();
  }
}

// Must name the same "native" socket that start() writes into the script.
std::string PulseServer::address() const { return "unix:" + (dir_ / "native").string(); }

std::string PulseServer::environment_entry() const { return "PULSE_SERVER=" + address(); }

std::expected<common::process::Output, std::string> PulseServer::run_tool(std::vector<std::string> argv,
                                                                          std::chrono::milliseconds timeout) const {
  common::process::RunOptions options;
  options.timeout = timeout;
  // Points the tool at this server even when the variable was not exported or names another one.
  options.extra_env = {environment_entry()};
  auto output = common::process::run(argv, options);
  // Only a failure to run is an error here. A tool that ran and exited badly comes back as output,
  // so callers check its status.
  if (!output) return std::unexpected(fmt::format("could not run {}: {}", argv.front(), output.error().message));
  return std::move(*output);
}

// Returns once paplay has ended. Raw samples carry no header, so `rate` has to be the file's own
// and the samples must be mono.
std::expected<void, std::string> PulseServer::play_raw_s16(const fs::path& file, int rate) const {
  auto output = run_tool({"paplay", "--raw", "--format=s16le", fmt::format("--rate={}", rate), "--channels=1",
                          file.string()});
  if (!output) return std::unexpected(output.error());
  if (!output->status.success()) return std::unexpected("paplay failed: " + output->stderr_text);
  return {};
}

// Returns while the sound is still playing, and the caller owns the player. Its output is
// discarded, so a later failure shows only in its exit status.
std::expected<common::process::Child, std::string> PulseServer::start_playing_raw_s16(const fs::path& file,
                                                                                     int rate) const {
  common::process::SpawnOptions options;
  options.stdin_mode = common::process::Stream::Null;
  options.stdout_mode = common::process::Stream::Null;
  options.stderr_mode = common::process::Stream::Null;
  options.extra_env = {environment_entry()};
  auto player = common::process::Child::spawn(
      {"paplay", "--raw", "--format=s16le", fmt::format("--rate={}", rate), "--channels=1", file.string()}, options);
  if (!player) return std::unexpected("could not run paplay: " + player.error().message);
  return std::move(*player);
}

namespace {

// Folds both ways a tool can fail into one error, with `what` naming the command in the second.
std::expected<void, std::string> succeeded(const std::expected<common::process::Output, std::string>& output,
                                           std::string_view what) {
  if (!output) return std::unexpected(output.error());
  if (!output->status.success()) return std::unexpected(fmt::format("{} failed: {}", what, output->stderr_text));
  return {};
}

}  // namespace

std::expected<void, std::string> PulseServer::suspend_microphone(bool suspended) const {
  return succeeded(run_tool({"pactl", "suspend-source", kMicrophoneName, suspended ? "1" : "0"}), "pactl suspend-source");
}

// Unloading by name removes all modules of that kind; start() loads at most one.
std::expected<void, std::string> PulseServer::remove_microphone() const {
  return succeeded(run_tool({"pactl", "unload-module", "module-remap-source"}), "pactl unload-module");
}

std::expected<void, std::string> PulseServer::add_microphone() const {
  std::vector<std::string> argv = {"pactl", "load-module"};
  // No shell is involved, so the module's name and arguments have to be passed as separate words.
  std::istringstream words(microphone_module());
  for (std::string word; words >> word;) argv.push_back(word);
  if (auto loaded = succeeded(run_tool(argv), "pactl load-module"); !loaded) return loaded;
  return succeeded(run_tool({"pactl", "set-default-source", kMicrophoneName}), "pactl set-default-source");
}

// Empty means the server could not be asked, which is different from zero streams.
std::optional<std::size_t> PulseServer::record_streams() const {
  auto output = run_tool({"pactl", "list", "short", "source-outputs"}, std::chrono::seconds(5));
  if (!output || !output->status.success()) return std::nullopt;
  // "index<TAB>source<TAB>client<TAB>driver<TAB>spec"; a module's own stream has client "-".
  std::size_t count = 0;
  std::istringstream lines(output->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source, client;
    if (std::getline(fields, index, '\t') && std::getline(fields, source, '\t') && std::getline(fields, client, '\t') &&
        client != "-") {
      ++count;
    }
  }
  return count;
}

// Waits for at least `count`. A failed query counts as zero and is tried again. The time is
// checked only between queries, so a slow one can overrun `timeout`, and a timeout of zero returns
// false without asking.
bool PulseServer::wait_for_record_streams(std::size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (record_streams().value_or(0) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::unique_ptr<PulseServer> PulseServerSuite::server_;
std::string PulseServerSuite::start_error_;

void PulseServerSuite::SetUpTestSuite() {
  auto started = PulseServer::start();
  if (started) {
    server_ = std::move(*started);
  } else {
    // Kept rather than reported here, so that SetUp() can give the reason in each test.
    start_error_ = started.error();
  }
}

// Stops the server and restores the environment now, rather than when static objects are destroyed
// at exit.
void PulseServerSuite::TearDownTestSuite() { server_.reset(); }

void PulseServerSuite::SetUp() {
  // A fatal failure in SetUp() makes GoogleTest skip the test's body, so the tests can use
  // `server_` without checking it.
  if (!server_) GTEST_FAIL() << "the test sound server did not start: " << start_error_;
}

}  // namespace test_support
