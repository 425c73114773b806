// Peak memory of importing a media file: the decoder program's samples taken as they
// stream in (what media import does), against collecting the program's whole output
// first and converting it afterwards (what it did before), each in a process of its
// own so the peaks do not mix.
//
//   import_memory_bench FILE            runs both and prints the peaks
//
// A 30-minute video to try it on:
//   ffmpeg -f lavfi -i testsrc=size=160x120:rate=5 -f lavfi -i sine=frequency=440:sample_rate=48000
//          -t 1800 -c:v libx264 -preset ultrafast -c:a aac -b:a 64k talk30.mp4   (one line)
//   import_memory_bench --streamed FILE / --collected FILE   one way, in this process
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include <fmt/format.h>

#include "audio/decode.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "transcribe/apple_speech.hpp"

namespace {

long peak_mb_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// The earlier import path, step for step: run the program to its end collecting its
// standard output, then copy the bytes into samples.
std::size_t collected(const std::filesystem::path& path) {
  std::string extension = common::strings::ascii_lower(path.extension().string().substr(1));
  std::vector<std::string> argv;
  if (extension == "mkv" || extension == "webm" || extension == "ogg" || extension == "opus") {
    argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path.string(), "-vn", "-ac", "1", "-ar",
            "16000", "-f", "f32le", "-acodec", "pcm_f32le", "pipe:1"};
  } else {
    argv = {transcribe::apple::helper_path().value().string(), "decode", path.string()};
  }
  auto out = common::process::run(argv, {.max_output_bytes = std::size_t{8} << 30});
  if (!out || !out->status.success()) return 0;
  std::vector<float> samples(out->stdout_text.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), out->stdout_text.data(), samples.size() * 4);
  for (float& sample : samples) sample = std::clamp(sample, -1.0f, 1.0f);
  return samples.size();
}

std::size_t streamed(const std::filesystem::path& path) {
  auto decoded = audio::file_source::decode_media_path(path);
  return decoded ? decoded->samples.size() : 0;
}

int one_way(const std::string& how, const std::filesystem::path& path) {
  const auto began = std::chrono::steady_clock::now();
  const std::size_t samples = how == "--streamed" ? streamed(path) : collected(path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  fmt::print("{:<12} {:8.1f} min of audio in {:5.1f} s, peak resident memory {:5} MB\n", how.substr(2),
             static_cast<double>(samples) / 16000 / 60, seconds, peak_mb_self());
  return samples > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return one_way(argv[1], argv[2]);
  if (argc != 2) {
    fmt::print(stderr, "usage: import_memory_bench FILE\n");
    return 2;
  }
  const auto self = std::filesystem::canonical("/proc/self/exe").string();
  for (const char* how : {"--collected", "--streamed"}) {
    auto out = common::process::run({self, how, argv[1]});
    if (out) fmt::print("{}", out->stdout_text);
  }
  return 0;
}
