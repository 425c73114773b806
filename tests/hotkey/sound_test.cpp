// The sound files beside the program and the player that is not waited for.
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sound.hpp"
#include "support/test_env.hpp"

namespace {

TEST(Sounds, TheFilesLieBesideTheProgramInTheBuildFolder) {
  for (const char* name : {"Tink", "Pop"}) {
    SCOPED_TRACE(name);
    auto file = platform::sound::sound_file(name);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, (test_support::bin_dir() / "sounds" / (std::string(name) + ".wav")).lexically_normal());
  }
  EXPECT_FALSE(platform::sound::sound_file("Missing"));
}

TEST(Sounds, ThePlayerIsReapedWithoutTheCallerWaiting) {
  platform::sound::PaplaySoundPlayer player("true");
  player.play("Tink");
  // Until the player is reaped this process still has a child (looked at without
  // reaping it here).
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    siginfo_t info{};
    reaped = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
}

}  // namespace
