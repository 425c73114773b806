// Resampling an hour of 48 kHz stereo, and the capture's drain thread fed at ten
// times real time.
#include <cmath>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio/capture.hpp"
#include "audio/fake_audio_input.hpp"
#include "audio/resample.hpp"

namespace {

std::vector<float> stereo_tone(std::size_t frames, double rate) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * 440 * static_cast<double>(i) / rate));
    out[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * 660 * static_cast<double>(i) / rate));
  }
  return out;
}

void BM_ResampleOneHour48kStereo(benchmark::State& state) {
  const auto input = stereo_tone(48000 * 3600, 48000);
  for (auto _ : state) {
    auto out = audio::resample::to_16khz_mono(input, 2, 48000, 16000);
    benchmark::DoNotOptimize(out.data());
    state.counters["output_samples"] = static_cast<double>(out.size());
  }
  state.counters["x_realtime"] = benchmark::Counter(3600.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleOneHour48kStereo)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 60 s of 48 kHz stereo in 10 ms buffers, delivered every 1 ms (ten times real time).
void BM_DrainAtTenTimesRealTime(benchmark::State& state) {
  const auto buffer = stereo_tone(480, 48000);
  double dropped = 0;
  for (auto _ : state) {
    auto backend = std::make_shared<test_support::FakeAudioBackend>();
    backend->devices = {test_support::FakeDevice{"Mic", {2, 48000, platform::audio_input::SampleFormat::F32}}};
    audio::capture::MicCapture mic(backend->factory(), audio::resample::make_fft_resampler);
    if (!mic.start()) state.SkipWithError("start failed");
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6000; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      backend->deliver(buffer);
    }
    auto out = mic.stop();
    if (!out) state.SkipWithError("stop failed");
    // 60 s at 16 kHz, less the filter's held-back tail: anything far below means loss.
    dropped = 960000.0 - static_cast<double>(out->size());
  }
  state.counters["missing_output_samples"] = dropped;
}
BENCHMARK(BM_DrainAtTenTimesRealTime)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
