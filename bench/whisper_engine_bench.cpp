// Our Whisper engine against whisper.cpp's own command-line program on the same
// model, audio, threads and decoding parameters, in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <whisper.h>

#include "common/process.hpp"
#include "transcribe/engine.hpp"

namespace {

namespace fs = std::filesystem;

// At the 16000 samples per second used below this makes 480,000 samples, or 960,000 bytes of
// 16-bit audio.
constexpr double kSeconds = 30.0;

struct Fixture {
  // Holds the WAV file and the config folder that XDG_CONFIG_HOME points at; main deletes the
  // whole folder once the results are printed.
  fs::path dir;
  fs::path wav;
  std::vector<float> samples;  // exactly what whisper-cli reads back from the WAV file
  int threads = 0;
};

// Built on the first call and shared by reference afterwards, so both sides work from the same
// samples. main makes that first call before any Transcriber is created, which puts the
// XDG_CONFIG_HOME change in place ahead of every model load.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    out.dir = fs::temp_directory_path() / ("tallowmere-whisper-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.dir / "config");
    // No voice-activity model in the models folder: whisper-cli runs without one too.
    ::setenv("XDG_CONFIG_HOME", (out.dir / "config").c_str(), 1);
    // whisper-cli is given this number through -t, so its thread count follows the library's
    // default on the machine at hand.
    out.threads = whisper_full_default_params(WHISPER_SAMPLING_GREEDY).n_threads;

    std::vector<std::int16_t> pcm(static_cast<std::size_t>(kSeconds * 16000));
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      // The product of two sines stays within plus or minus 3000, well inside the 16-bit range, so
      // the cast cannot overflow. Being computed, the signal is the same in each run.
      pcm[i] = static_cast<std::int16_t>(3000.0 * std::sin(i * 0.05) * std::sin(i * 0.0003));
    }
    out.samples.reserve(pcm.size());
    // Dividing by 32768 maps the 16-bit range onto -1 up to just below 1; a sample of 3000 becomes
    // about 0.0916.
    for (auto s : pcm) out.samples.push_back(static_cast<float>(s) / 32768.0f);

    out.wav = out.dir / "speech.wav";
    std::ofstream wav(out.wav, std::ios::binary);
    // Both helpers write the integer's bytes as they lie in memory. WAV fields are little-endian,
    // so the header comes out right on a little-endian host.
    auto u32 = [&](std::uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    std::uint32_t bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    wav.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the format chunk
    // and 8 for the data chunk's header make 36, so 960,000 bytes of audio give 960,036.
    u32(36 + bytes);
    wav.write("WAVEfmt ", 8);
    // The format chunk's 16 bytes follow in fixed order: PCM, one channel, sample rate, bytes per
    // second (16000 * 2), bytes per frame and bits per sample. Changing the rate or sample width
    // means changing the derived fields with it.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    wav.write("data", 4);
    u32(bytes);
    wav.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    // The stream is closed as the lambda ends, so the file is complete before whisper-cli can be
    // started on it.
    return out;
  }();
  return f;
}

// Seconds per run of the interleaved comparison.
std::vector<double> g_engine_runs, g_cli_runs, g_engine_cold, g_cli_process;

// Sorts its own copy, leaving the caller's run order alone. An even count gives the upper of the
// two middle values: with 10 runs it is index 5, the sixth smallest. An empty list gives 0, which
// the ratios in main check for.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes a fresh copy of the samples for each call, since transcribe takes the request by move and
// the fixture must stay intact for the next round.
records::TranscriptionRequest request() {
  records::TranscriptionRequest out;
  out.audio.samples = fixture().samples;
  return out;
}

// Searches for the phrase as a substring, so text around it, such as the timestamps whisper-cli
// prints, does no harm. A mismatch marks the benchmark as failed, so a fast but wrong run is not
// reported as a result.
void check_text(benchmark::State& state, const std::string& text) {
  if (text.find("hello world this is a test of the dictation system") == std::string::npos) {
    state.SkipWithError(("unexpected transcript: " + text).c_str());
  }
}

void BM_Transcriber_transcribe(benchmark::State& state) {
  // Loading happens once, outside the loop, so the iterations measure transcription alone. This
  // matches the whisper-cli figure, from which the load time is subtracted.
  auto transcriber = transcribe::engine::Transcriber::create(WHISPER_BENCH_MODEL, std::nullopt);
  if (!transcriber) return state.SkipWithError(transcriber.error().to_string().c_str());
  for (auto _ : state) {
    // The clock stops while the samples are copied, and again below while the text is checked, so
    // neither counts towards the iteration.
    state.PauseTiming();
    auto req = request();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto result = transcriber->transcribe(std::move(req));
    double elapsed = seconds_since(start);
    if (!result) return state.SkipWithError(result.error().to_string().c_str());
    state.PauseTiming();
    check_text(state, result->text);
    g_engine_runs.push_back(elapsed);
    state.ResumeTiming();
  }
}

// whisper-cli's own figure for the run: its total time less its load time.
struct CliRun {
  double run_seconds = 0;
  // Wall time from spawning the process to its exit, model load included; compared with the cold
  // engine runs.
  double process_seconds = 0;
  std::string text;
  std::string error;
};

CliRun run_cli() {
  const auto& f = fixture();
  // Beam size 1 and best-of 1 make the decoding greedy with a single candidate. The language is
  // detected, flash attention is off and non-speech tokens are suppressed. A change to any of
  // these alters the work being compared.
  std::vector<std::string> argv = {(fs::path(WHISPER_BENCH_BIN_DIR) / "whisper-cli").string(),
                                   "-m", WHISPER_BENCH_MODEL, "-f", f.wav.string(),
                                   "-t", std::to_string(f.threads), "-bs", "1", "-bo", "1",
                                   "-l", "auto", "-nfa", "-sns"};
  auto start = std::chrono::steady_clock::now();
  auto output = common::process::run(argv);
  CliRun out;
  out.process_seconds = seconds_since(start);
  if (!output) {
    out.error = output.error().message;
    return out;
  }
  if (!output->status.success()) {
    out.error = "whisper-cli failed: " + output->stderr_text.substr(0, 2000);
    return out;
  }
  std::smatch load, total;
  static const std::regex load_re(R"(load time =\s*([0-9.]+) ms)"), total_re(R"(total time =\s*([0-9.]+) ms)");
  // whisper-cli prints its timings on standard error and the transcript on standard output, so the
  // figures are searched for in the former and the text is taken from the latter.
  if (!std::regex_search(output->stderr_text, load, load_re) ||
      !std::regex_search(output->stderr_text, total, total_re)) {
    out.error = "whisper-cli printed no timings";
    return out;
  }
  // Milliseconds to seconds: a total of 580 ms with a load of 80 ms gives 0.5.
  out.run_seconds = (std::stod(total[1]) - std::stod(load[1])) / 1000.0;
  out.text = output->stdout_text;
  return out;
}

void BM_whisper_cli_run(benchmark::State& state) {
  for (auto _ : state) {
    CliRun run = run_cli();
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
    check_text(state, run.text);
    // Reports the program's own figure in place of the measured wall time; it takes effect because
    // the benchmark is registered with UseManualTime.
    state.SetIterationTime(run.run_seconds);
    g_cli_runs.push_back(run.run_seconds);
    g_cli_process.push_back(run.process_seconds);
  }
}

BENCHMARK(BM_Transcriber_transcribe)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_whisper_cli_run)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// The goal figure: the machine is shared, so the two sides take turns, round by
// round, and see the same load. Also the whole job with loading included, as
// whisper-cli's process does it.
bool compare_interleaved(int rounds) {
  // Loaded once ahead of the rounds, so the first timing in each round has no model load in it.
  auto warm = transcribe::engine::Transcriber::create(WHISPER_BENCH_MODEL, std::nullopt);
  if (!warm) return false;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!warm->transcribe(request())) return false;
    g_engine_runs.push_back(seconds_since(start));

    CliRun run = run_cli();
    if (!run.error.empty()) {
      std::fprintf(stderr, "%s\n", run.error.c_str());
      return false;
    }
    g_cli_runs.push_back(run.run_seconds);
    g_cli_process.push_back(run.process_seconds);

    // Covers load and transcription together, the counterpart of the whole whisper-cli process.
    // The model is freed at the end of the round, after the time is taken.
    start = std::chrono::steady_clock::now();
    auto cold = transcribe::engine::Transcriber::create(WHISPER_BENCH_MODEL, std::nullopt);
    if (!cold || !cold->transcribe(request())) return false;
    g_engine_cold.push_back(seconds_since(start));
  }
  return true;
}

double minimum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

void silence_whisper_logs() {
  // Installs a callback that drops each message, before any model is loaded, so the library's log
  // lines do not mix with the results.
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  silence_whisper_logs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("model %s, %.0f s of audio, %d threads, greedy best-of 1, language auto\n", WHISPER_BENCH_MODEL,
              kSeconds, fixture().threads);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The registered benchmarks pushed their times into these lists too; clearing them leaves only
  // the interleaved rounds in the medians. g_engine_cold needs no clearing because only
  // compare_interleaved fills it.
  g_engine_runs.clear();
  g_cli_runs.clear();
  g_cli_process.clear();
  if (!compare_interleaved(10)) {
    std::fprintf(stderr, "the interleaved comparison failed\n");
    return 1;
  }
  // Ratios are engine over whisper-cli, so below 1 the engine is faster; 515 ms against 500 ms
  // gives 1.03, just at the goal.
  double engine = median(g_engine_runs), cli = median(g_cli_runs);
  double cold = median(g_engine_cold), process = median(g_cli_process);
  std::printf("\nmedian run:   Transcriber::transcribe %.1f ms, whisper-cli (total - load) %.1f ms, ratio %.3f (goal <= 1.03)\n",
              engine * 1000, cli * 1000, cli > 0 ? engine / cli : 0.0);
  std::printf("median whole: Transcriber load + transcribe %.1f ms, whisper-cli process %.1f ms, ratio %.3f\n",
              cold * 1000, process * 1000, process > 0 ? cold / process : 0.0);
  std::printf("fastest run:  Transcriber::transcribe %.1f ms, whisper-cli (total - load) %.1f ms, ratio %.3f\n",
              minimum(g_engine_runs) * 1000, minimum(g_cli_runs) * 1000,
              minimum(g_cli_runs) > 0 ? minimum(g_engine_runs) / minimum(g_cli_runs) : 0.0);
  // With an error code the removal cannot throw over a file system error, so a failed clean-up
  // does not spoil a finished run.
  std::error_code ignored;
  fs::remove_all(fixture().dir, ignored);
  return 0;
}
