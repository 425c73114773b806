// Microphone capture on a private PulseAudio server: speech played into a null
// sink is recorded from its monitor, resampled from 48 kHz stereo to 16 kHz mono.
#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.hpp"
#include "support/audio_match.hpp"
#include "support/pulse_server.hpp"
#include "support/speech_sample.hpp"
#include "support/test_env.hpp"
#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "common/process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::kGoForwardRaw;

std::expected<common::process::Output, common::process::SpawnError> play_speech(
    const test_support::PulseServer& server) {
  return common::process::run({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", kGoForwardRaw},
                              {.timeout = std::chrono::seconds(20), .extra_env = {server.environment_entry()}});
}

TEST(CapturePulse, RecordsPlayedSpeechFromTheDefaultSource) {
  auto server = test_support::PulseServer::start({.rate = 48000, .channels = 2});
  ASSERT_TRUE(server) << server.error();

  audio::capture::MicCapture mic;
  mic.spool_path = test_support::test_root() / "pulse-mic.f32";
  std::vector<std::string> errors;
  mic.set_error_handler([&](const std::string& text) { errors.push_back(text); });
  // The stream is live once start returns: it waits for the server's ready state.
  auto started = mic.start();
  ASSERT_TRUE(started) << started.error().to_string();
  const auto reference = test_support::read_s16(kGoForwardRaw);
  ASSERT_GT(reference.size(), 40000u);

  // The level follows the speech while it plays.
  auto player = common::process::Child::spawn(
      {"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", kGoForwardRaw},
      {.stdin_mode = common::process::Stream::Null,
       .stdout_mode = common::process::Stream::Null,
       .stderr_mode = common::process::Stream::Null,
       .extra_env = {(*server)->environment_entry()}});
  ASSERT_TRUE(player) << player.error().message;
  float loudest = 0.0f;
  std::optional<common::process::ExitStatus> played;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(played = player->wait_for(std::chrono::milliseconds(5)))) {
    loudest = std::max(loudest, mic.level());
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "paplay did not finish";
  }
  ASSERT_TRUE(played->success());
  EXPECT_GT(loudest, 0.05f);

  // The monitor hands over the speech's tail after the player ends: wait until the
  // spool holds the whole speech (its first milliseconds may be missing, see below).
  const std::uintmax_t wanted = (reference.size() - 16000 / 20) * sizeof(float);
  std::error_code ec;
  while (fs::file_size(*mic.spool_path, ec) < wanted || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "spool holds " << fs::file_size(*mic.spool_path, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto samples = mic.stop();
  ASSERT_TRUE(samples) << samples.error().to_string();
  EXPECT_TRUE(errors.empty());

  // Every voiced piece of the speech is in the recording, in order (a busy server
  // may leave gaps between them). A null sink renders, and its monitor delivers,
  // only while something plays into it, so the recording starts about where the
  // speech starts; its first few milliseconds may be missing.
  const auto matches = test_support::match_pieces(*samples, reference);
  EXPECT_GE(matches.share(), 0.75) << matches.found << " of " << matches.voiced << " pieces";
  ASSERT_TRUE(matches.start);
  EXPECT_LE(*matches.start, 16000 * 1500 / 1000);
  EXPECT_GE(*matches.start, -16000 * 50 / 1000);

  EXPECT_EQ(*common::files::read_all(*mic.spool_path), audio::raw_samples::encode(*samples));
}

TEST(CapturePulse, ListsSourcesByDescriptionAndOpensThePreferredOne) {
  auto server = test_support::PulseServer::start({.rate = 16000, .channels = 1});
  ASSERT_TRUE(server) << server.error();
  auto host = platform::audio_input::default_host();
  ASSERT_TRUE(host) << host.error();
  auto devices = (*host)->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const auto& device : *devices) names.push_back(device->name().value_or(""));
  // The sink's monitor is left out: it would record the speakers.
  EXPECT_EQ(names, (std::vector<std::string>{test_support::PulseServer::kMicrophoneDescription}));
  auto config = devices->front()->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_rate, 16000u);
  EXPECT_EQ(config->format, platform::audio_input::SampleFormat::I16);

  audio::capture::MicCapture mic;
  mic.preferred_device = test_support::PulseServer::kMicrophoneDescription;
  ASSERT_TRUE(mic.start());
  auto played = play_speech(**server);
  ASSERT_TRUE(played && played->status.success());
  auto samples = mic.stop();
  ASSERT_TRUE(samples) << samples.error().to_string();
  // 16 kHz mono passes through unconverted: most of the 2.8 s of speech arrives.
  EXPECT_GT(samples->size(), 16000u * 2);
}

TEST(CapturePulse, AMonitorIsNoMicrophone) {
  // Speakers and no microphone: the server's only source, and its default, is the monitor.
  auto server = test_support::PulseServer::start({.rate = 16000, .channels = 1, .microphone = false});
  ASSERT_TRUE(server) << server.error();
  auto sources = (*server)->run_tool({"pactl", "list", "short", "sources"});
  ASSERT_TRUE(sources && sources->status.success());
  ASSERT_NE(sources->stdout_text.find("tallowmere_test_sink.monitor"), std::string::npos) << sources->stdout_text;
  auto host = platform::audio_input::default_host();
  ASSERT_TRUE(host) << host.error();
  auto devices = (*host)->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_TRUE(devices->empty());
  EXPECT_EQ((*host)->default_input_device(), nullptr);

  audio::capture::MicCapture mic;
  mic.preferred_device = "Monitor of TallowmereTestSink";
  auto started = mic.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, audio::capture::CaptureError::Kind::NoDefaultDevice);
}

TEST(CapturePulse, NoServerIsABackendError) {
  ::setenv("PULSE_SERVER", ("unix:" + (test_support::test_root() / "no-such-socket").string()).c_str(), 1);
  audio::capture::MicCapture mic;
  auto started = mic.start();
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, audio::capture::CaptureError::Kind::Backend);
  EXPECT_TRUE(started.error().to_string().starts_with("pulseaudio error: ")) << started.error().to_string();
}

}  // namespace
