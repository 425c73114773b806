// What flushing a recording to the disk once a second costs: one simulated hour of a
// capture's raw samples (16 kHz mono floats in 20 ms blocks, as the microphone spool
// and the system-audio program write them), fed as fast as the disk takes it, once
// without and once with an fdatasync per simulated second. Reports CPU time and the
// latency of each block's write (the flush included where one falls due).
//
//   spool_sync_bench [FOLDER]   (default: the temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"

namespace {

constexpr int kBlocksPerSecond = 50;                // 20 ms blocks
constexpr int kSamplesPerBlock = 16000 / kBlocksPerSecond;
constexpr int kSeconds = 3600;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

void run(const std::filesystem::path& folder, bool flush) {
  const auto path = folder / fmt::format("spool-sync-bench-{}.f32", ::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    return;
  }
  std::vector<float> block(kSamplesPerBlock, 0.25f);
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(float));
  common::files::PeriodicSync sync;
  std::vector<double> write_us, flush_us;
  write_us.reserve(kSeconds * kBlocksPerSecond);
  const double cpu_before = cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < kBlocksPerSecond; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)common::files::write_fd(fd, bytes);
      if (flush && i == kBlocksPerSecond - 1) {
        const auto f0 = std::chrono::steady_clock::now();
        sync.sync_now(fd);
        flush_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - f0).count());
      }
      write_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double cpu = cpu_seconds() - cpu_before;
  ::close(fd);
  std::filesystem::remove(path);

  fmt::print("{:<22} wall {:7.2f} s  CPU {:6.3f} s per recorded hour ({:.4f} % of one core)\n",
             flush ? "fdatasync every 1 s:" : "no flush:", wall, cpu, cpu / kSeconds * 100.0);
  fmt::print("{:<22} block write p50 {:7.1f} us  p99 {:7.1f} us  p99.9 {:8.1f} us  max {:8.1f} us\n", "",
             percentile(write_us, 0.5), percentile(write_us, 0.99), percentile(write_us, 0.999),
             percentile(write_us, 1.0));
  if (flush) {
    fmt::print("{:<22} the flush alone  p50 {:7.1f} us  p99 {:7.1f} us  max {:8.1f} us ({} flushes)\n", "",
               percentile(flush_us, 0.5), percentile(flush_us, 0.99), percentile(flush_us, 1.0), flush_us.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  fmt::print("one simulated hour of 16 kHz mono floats in 20 ms blocks, into {}\n", folder.string());
  run(folder, false);
  run(folder, true);
  return 0;
}
