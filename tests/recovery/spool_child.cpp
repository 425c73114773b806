// A recorder for the crash test: records a scripted 48 kHz microphone in real time
// into a fresh recovery directory until it is killed. Prints the directory and the
// monotonic start of the audio on its first line, the count of 10 ms buffers
// delivered on its second once they are all in.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/capture.hpp"
#include "audio/fake_audio_input.hpp"
#include "recovery/recovery_store.hpp"

namespace {
constexpr std::uint64_t kBuffers = 160;  // 1.6 s
}

int main() {
  auto backend = std::make_shared<test_support::FakeAudioBackend>();
  backend->devices = {test_support::FakeDevice{"Scripted Mic", {1, 48000, platform::audio_input::SampleFormat::F32}}};
  auto dir = recovery::create_session(common::time::now());
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return 1;
  }
  audio::capture::MicCapture mic(backend->factory(), audio::resample::make_fft_resampler);
  // Held until the process ends, as a recorder holds its folder.
  mic.spool_path = dir->path() / recovery::kMicFile;
  if (auto started = mic.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::printf("%s %lld\n", dir->path().c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()));
  std::fflush(stdout);
  // 10 ms buffers of a 440 Hz tone, each delivered at its own time; then a second
  // line with their count, and the recorder runs on with nothing more to record.
  std::vector<float> buffer(480);
  for (std::uint64_t index = 0; index < kBuffers; ++index) {
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = 0.5f * static_cast<float>(std::sin(2 * 3.141592653589793 * 440 * static_cast<double>(index * 480 + i) / 48000));
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * index));
    backend->deliver(buffer);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(kBuffers));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
