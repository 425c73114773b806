// A private PulseAudio server for one test: a null sink whose monitor is the
// default source, reached through PULSE_SERVER while the server lives.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/process.hpp"
#include "support/test_env.hpp"

namespace test_support {

// Runs a pulseaudio child process in its own directory and points this process's PULSE_SERVER at
// it. Starting writes a load script, spawns the server, then polls until the socket exists and
// pactl gets an answer; only then is the environment changed. The destructor restores the earlier
// value and stops the child. Because the environment is process-wide, servers whose lifetimes
// overlap must end in reverse order of starting.
class PulseServer {
 public:
  // Starts the server with a null sink of the given rate and channel count; the
  // error says why it did not come up.
  static std::expected<PulseServer, std::string> start(std::uint32_t rate, std::uint32_t channels) {
    namespace fs = std::filesystem;
    const fs::path dir = test_root() / fmt::format("pulse-{}", std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "home");
    {
      // The inner scope closes the file, flushing the script to disk before pulseaudio reads it.
      std::ofstream script(dir / "pa.pa");
      script << fmt::format(
          "load-module module-null-sink sink_name=virtmic_sink sink_properties=device.description=VirtMicSink "
          "rate={} channels={}\n"
          "load-module module-native-protocol-unix auth-anonymous=1 socket={}\n"
          "set-default-sink virtmic_sink\n"
          "set-default-source virtmic_sink.monitor\n",
          rate, channels, (dir / "native").string());
    }
    std::vector<std::string> env{"HOME=" + (dir / "home").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "home" / ".config").string()};
    common::process::SpawnOptions options;
    options.stdout_mode = common::process::Stream::Null;
    options.stderr_mode = common::process::Stream::Null;
    options.extra_env = env;
    // Staying in the foreground keeps the server our direct child, so try_wait and the
    // destructor's signals reach it; the negative idle time stops it from exiting while no client
    // is connected.
    auto child = common::process::Child::spawn(
        {"pulseaudio", "-n", "-F", (dir / "pa.pa").string(), "--exit-idle-time=-1", "--daemonize=no",
         "--log-target=file:" + (dir / "pa.log").string()},
        options);
    if (!child) return std::unexpected("could not start pulseaudio: " + child.error().message);
    // From here on each early return destroys this object and so stops the child; address_ is
    // still empty, so the environment is left alone.
    PulseServer server(std::move(*child), dir);
    const std::string address = "unix:" + (dir / "native").string();
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto status = server.child_->try_wait()) return std::unexpected("pulseaudio ended: " + status->describe());
      if (fs::exists(dir / "native")) {
        // A socket file alone does not prove the server answers, so pactl must succeed too. It
        // gets the address explicitly because PULSE_SERVER is not set yet.
        auto info = common::process::run({"pactl", "info"}, {.timeout = std::chrono::seconds(5),
                                                               .extra_env = {"PULSE_SERVER=" + address}});
        if (info && info->status.success()) {
          // Copied into a string before setenv, which may invalidate the pointer getenv returned.
          server.previous_ = std::getenv("PULSE_SERVER") ? std::optional<std::string>(std::getenv("PULSE_SERVER"))
                                                          : std::nullopt;
          ::setenv("PULSE_SERVER", address.c_str(), 1);
          server.address_ = address;
          return server;
        }
      }
      // 100 pauses of 50 ms make up the 5 s named in the error below.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::unexpected(std::string("pulseaudio did not answer within 5 s"));
  }

  PulseServer(PulseServer&& other) noexcept
      : child_(std::move(other.child_)), dir_(std::move(other.dir_)), address_(std::move(other.address_)),
        previous_(std::move(other.previous_)) {
    // A moved-from optional still holds a value, so without this reset the source's destructor
    // would signal the server that now belongs to the new object.
    other.child_.reset();
    other.address_.clear();
  }
  PulseServer& operator=(PulseServer&&) = delete;
  ~PulseServer() {
    if (!child_) return;
    // A non-empty address marks that start changed PULSE_SERVER; a variable that was unset before
    // is removed, not left empty.
    if (!address_.empty()) {
      if (previous_) {
        ::setenv("PULSE_SERVER", previous_->c_str(), 1);
      } else {
        ::unsetenv("PULSE_SERVER");
      }
    }
    child_->signal(SIGTERM);
    if (!child_->wait_for(std::chrono::seconds(5))) child_->kill();
  }

  const std::string& address() const { return address_; }
  std::vector<std::string> env() const { return {"PULSE_SERVER=" + address_}; }

 private:
  PulseServer(common::process::Child child, std::filesystem::path dir) : child_(std::move(child)), dir_(std::move(dir)) {}

  std::optional<common::process::Child> child_;
  std::filesystem::path dir_;
  std::string address_;
  std::optional<std::string> previous_;
};

}  // namespace test_support
