// A private PulseAudio server for tests: a null sink as the default output and a
// microphone over its monitor (module-remap-source) as the default source, reachable
// through PULSE_SERVER while it lives. What is played into the sink is what the
// microphone hears, as a real one would; the monitor itself is no microphone.
// A null sink feeds a newly connected monitor stream only after up to half a second
// of idleness: wait for samples to arrive before playing what a test wants recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"

namespace test_support {

struct PulseServerOptions {
  int rate = 16000;
  int channels = 1;
  // Point PULSE_SERVER of this process (and so of every child) at the server.
  bool export_environment = true;
  // The microphone over the sink's monitor; without it the monitor is the only source
  // (and the default one), as on a machine with speakers and no microphone.
  bool microphone = true;
};

class PulseServer {
 public:
  static constexpr const char* kSinkName = "tallowmere_test_sink";
  static constexpr const char* kMicrophoneName = "tallowmere_test_mic";
  // The microphone's description: its device name for the program.
  static constexpr const char* kMicrophoneDescription = "TallowmereTestMic";

  // Starts the server and waits until it answers.
  static std::expected<std::unique_ptr<PulseServer>, std::string> start(PulseServerOptions options = {});
  // Stops the server by its process id and restores PULSE_SERVER.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The server's process id (to stop and continue it).
  int pid() const { return daemon_ ? daemon_->pid() : -1; }
  // "unix:<dir>/native"
  std::string address() const;
  // "PULSE_SERVER=unix:<dir>/native", for a child's environment.
  std::string environment_entry() const;

  // Runs a client tool of the server (pactl, paplay, parecord, ...) against it.
  std::expected<common::process::Output, std::string> run_tool(
      std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Plays raw little-endian 16-bit mono PCM into the default sink; returns when played.
  std::expected<void, std::string> play_raw_s16(const std::filesystem::path& file, int rate = 16000) const;
  // The same without waiting: the player, to be waited for.
  std::expected<common::process::Child, std::string> start_playing_raw_s16(const std::filesystem::path& file,
                                                                          int rate = 16000) const;

  // Suspends the microphone source, or resumes it: a muted or held device, whose
  // streams stay connected and receive nothing.
  std::expected<void, std::string> suspend_microphone(bool suspended) const;
  // Takes the microphone away (unloads its module), as an unplugged headset: its
  // streams fail with the device gone. add_microphone puts it back as the default.
  std::expected<void, std::string> remove_microphone() const;
  std::expected<void, std::string> add_microphone() const;
  // The record streams of the server's clients (the microphone's own stream on the
  // monitor is the server's, not a client's); nothing when pactl fails.
  std::optional<std::size_t> record_streams() const;
  // Waits until at least `count` record streams of clients are connected to the server.
  bool wait_for_record_streams(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  PulseServer() = default;

  std::filesystem::path dir_;
  std::optional<common::process::Child> daemon_;
  std::optional<std::string> previous_server_;
  bool exported_ = false;
};

// Puts the test server's microphone back as it was, whatever a test did to it.
class MicrophoneRestorer {
 public:
  explicit MicrophoneRestorer(const PulseServer& server) : server_(server) {}
  ~MicrophoneRestorer() {
    if (removed) {
      EXPECT_TRUE(server_.add_microphone());
    }
    if (suspended) {
      EXPECT_TRUE(server_.suspend_microphone(false));
    }
  }
  MicrophoneRestorer(const MicrophoneRestorer&) = delete;
  MicrophoneRestorer& operator=(const MicrophoneRestorer&) = delete;

  std::expected<void, std::string> suspend() {
    suspended = true;
    return server_.suspend_microphone(true);
  }
  std::expected<void, std::string> remove() {
    removed = true;
    return server_.remove_microphone();
  }

 private:
  const PulseServer& server_;
  bool removed = false;
  bool suspended = false;
};

// A test suite whose tests share one server:
//   class MySuite : public test_support::PulseServerSuite {};
//   TEST_F(MySuite, Plays) { server().play_raw_s16(...); }
class PulseServerSuite : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static PulseServer& server() { return *server_; }

 private:
  static std::unique_ptr<PulseServer> server_;
  static std::string start_error_;
};

}  // namespace test_support
