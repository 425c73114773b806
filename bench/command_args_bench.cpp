// Reading the arguments of import_audio_file: a 20 MB file as a JSON array of byte
// values (about 70 MB of text), read into bytes without a document. Reports the time
// per read and, as counters, the peak resident memory of the process before and after.
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>

#include "app/command_args.hpp"

namespace {

constexpr std::size_t kFileBytes = 20 * 1000 * 1000;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

const std::string& args_text() {
  static const std::string text = [] {
    std::string out = R"({"fileName":"long.wav","bytes":[)";
    out.reserve(kFileBytes * 4);
    for (std::size_t i = 0; i < kFileBytes; ++i) {
      if (i) out += ',';
      out += std::to_string((i * 7919) % 256);
    }
    out += "]}";
    return out;
  }();
  return text;
}

void ImportAudioFileArguments(benchmark::State& state) {
  const auto& text = args_text();
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto args = app::commands::Args::parse("import_audio_file", text, {"bytes"});
    auto bytes = args.bytes("bytes");
    if (!bytes || bytes->size() != kFileBytes) state.SkipWithError("bytes not read");
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_rss_after_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ImportAudioFileArguments)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same text read into a whole document, as a plain parse would: for comparison.
void ImportAudioFileAsDocument(benchmark::State& state) {
  const auto& text = args_text();
  for (auto _ : state) {
    auto document = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.counters["peak_rss_after_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(ImportAudioFileAsDocument)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
