// Reading the arguments of import_audio_file: a 20 MB file as a JSON array of byte
// values (about 70 MB of text), read into bytes without a document. Reports the time
// per read and, as counters, the peak resident memory of the process before and after.
// Then objects of many keys (read in linear time: ten times the keys take about ten
// times as long) and a whole call with a 100 MB text taken apart as the shell does.
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>

#include "app/command_args.hpp"
#include "platform/page_call.hpp"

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

std::string object_of_keys(std::int64_t keys) {
  std::string out = "{";
  for (std::int64_t i = 0; i < keys; ++i) out += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  out += "\"last\":true}";
  return out;
}

// An argument object of that many keys, read at its top level.
void ArgumentsOfManyKeys(benchmark::State& state) {
  const auto text = object_of_keys(state.range(0));
  for (auto _ : state) {
    auto args = app::commands::Args::parse("update_settings", text);
    if (!args.required<bool>("last")) state.SkipWithError("not read");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ArgumentsOfManyKeys)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Arg(1000000)->Complexity();

// The same object as one value inside the arguments (a settings object of that many keys).
void NestedObjectOfManyKeys(benchmark::State& state) {
  const auto text = "{\"newSettings\":" + object_of_keys(state.range(0)) + "}";
  for (auto _ : state) {
    // Each value is read as the arguments are parsed; a look-up reports its error.
    auto args = app::commands::Args::parse("update_settings", text);
    if (!args.optional<std::string>("other")) state.SkipWithError("not read");
    benchmark::DoNotOptimize(args);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(NestedObjectOfManyKeys)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Arg(1000000)->Complexity();

// A call whose id is a 100 MB text: the shell's reading of the call, then the
// arguments' reading, which refuses the id at its bound without decoding it.
void CallWithAHundredMegabyteId(benchmark::State& state) {
  const std::string text = R"({"id":7,"cmd":"delete_session","args":{"id":")" + std::string(100'000'000, 'x') + R"("}})";
  for (auto _ : state) {
    auto call = platform::page_call::read(text);
    if (!call) state.SkipWithError("not read");
    auto args = app::commands::Args::parse(call->name, call->args_json);
    if (args.required<std::string>("id")) state.SkipWithError("not refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(CallWithAHundredMegabyteId)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
