// A recorder killed with SIGKILL leaves a capture that lists as recoverable with at
// most the last 200 ms of its audio missing.
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/raw_samples.hpp"
#include "common/process.hpp"
#include "recovery/recovery_store.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(RecoveryCrash, KilledRecorderLeavesARecoverableCapture) {
  fs::remove_all(recovery::recovery_root());
  auto child = common::process::Child::spawn({(test_support::bin_dir() / "tallowmere-test-spool-child").string()});
  ASSERT_TRUE(child) << child.error().message;
  const std::string line = read_line(child->stdout_fd());
  const auto space = line.rfind(' ');
  ASSERT_NE(space, std::string::npos) << line;
  const fs::path dir = line.substr(0, space);
  const std::chrono::steady_clock::time_point audio_start{std::chrono::nanoseconds(std::stoll(line.substr(space + 1)))};

  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  const auto killed_at = std::chrono::steady_clock::now();
  child->kill();
  auto status = child->wait();
  ASSERT_EQ(status.signal, SIGKILL);

  auto list = recovery::list_recoverable();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, dir.filename().string());
  EXPECT_FALSE(list[0].has_system_audio);

  auto taken = recovery::take(list[0].id);
  ASSERT_TRUE(taken) << taken.error();
  // Every buffer due before the kill was delivered (at 16 kHz after conversion).
  const auto elapsed = std::chrono::duration<double>(killed_at - audio_start).count();
  const auto delivered = static_cast<std::size_t>((std::floor(elapsed * 100) + 1) * 160);
  const std::size_t spooled = taken->mic.audio.samples.size();
  EXPECT_LE(spooled, delivered);
  EXPECT_GE(spooled + 200 * 16, delivered) << "spooled " << spooled << " of " << delivered;
  EXPECT_EQ(list[0].duration_ms, spooled * 1000 / 16000);
}

}  // namespace
