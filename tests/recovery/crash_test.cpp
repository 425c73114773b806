// A recorder killed with SIGKILL leaves a capture that lists as recoverable with at
// most the last 200 ms of its audio missing; while it lives, its folder is its own.
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/raw_samples.hpp"
#include "common/process.hpp"
#include "recovery/recovery_store.hpp"
#include "support/read_line.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RecoveryCrash, KilledRecorderLeavesARecoverableCapture) {
  fs::remove_all(recovery::recovery_root());
  auto child = common::process::Child::spawn({(test_support::bin_dir() / "tallowmere-test-spool-child").string()});
  ASSERT_TRUE(child) << child.error().message;
  const std::string line = test_support::read_line(child->stdout_fd());
  const auto space = line.rfind(' ');
  ASSERT_NE(space, std::string::npos) << line;
  const fs::path dir = line.substr(0, space);
  // The recorder holds its folder: not offered, not taken, not deleted for being short.
  EXPECT_TRUE(recovery::list_recoverable().empty());
  EXPECT_EQ(recovery::take(dir.filename().string()).error(), "recording is still in progress");
  EXPECT_EQ(recovery::discard(dir.filename().string()).error(), "recording is still in progress");
  ASSERT_TRUE(fs::exists(dir / recovery::kMetaFile));

  // Every buffer delivered (at 16 kHz after conversion), however slowly the machine ran.
  const std::string count = test_support::read_line(child->stdout_fd());
  ASSERT_FALSE(count.empty()) << "the recorder ended early";
  const std::size_t delivered = std::stoull(count) * 160;
  // The spool follows the captured audio within its 200 ms window once its thread
  // gets to run; wait for that, not for a time.
  const fs::path spool = dir / recovery::kMicFile;
  const std::uintmax_t wanted = (delivered - 200 * 16) * 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (fs::file_size(spool, ec) < wanted || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "spool holds " << fs::file_size(spool, ec) << " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child->kill();
  auto status = child->wait();
  ASSERT_EQ(status.signal, SIGKILL);

  auto list = recovery::list_recoverable();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, dir.filename().string());
  EXPECT_FALSE(list[0].has_system_audio);

  auto taken = recovery::take(list[0].id);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(taken->mic);
  const std::size_t spooled = taken->mic->audio.samples.size();
  EXPECT_LE(spooled, delivered);
  EXPECT_GE(spooled + 200 * 16, delivered) << "spooled " << spooled << " of " << delivered;
  EXPECT_EQ(list[0].duration_ms, spooled * 1000 / 16000);
}

}  // namespace
