// Children started while "die with the parent" is on: they behave as any other child,
// and the kernel ends them when the program that started them dies, even by SIGKILL.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "support/proc_stat.hpp"
#include "support/test_env.hpp"

namespace {

using namespace common::process;

struct DieWithParent {
  DieWithParent() { set_children_die_with_parent(true); }
  ~DieWithParent() { set_children_die_with_parent(false); }
};

TEST(ChildrenDieWithParent, ChildrenRunAsUsual) {
  DieWithParent on;
  auto out = run({"sh", "-c", "pwd; echo oops >&2; exit 3"}, {.working_dir = test_support::test_root()});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->stdout_text, test_support::test_root().string() + "\n");
  EXPECT_EQ(out->stderr_text, "oops\n");
  auto fed = run({"cat"}, {.stdin_data = std::string("fed")});
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->stdout_text, "fed");
  auto missing = run({"tallowmere-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SpawnErrorKind::NotFound);
}

TEST(ChildrenDieWithParent, AKilledProgramTakesItsChildrenWithIt) {
  // The death test runs this test again in a fresh copy of the program, which has a
  // test folder of its own: the first run's id file is named through the environment.
  ::setenv("TALLOWMERE_TEST_PID_FILE", (test_support::test_root() / "child.pid").c_str(), 0);
  const std::filesystem::path pid_file = std::getenv("TALLOWMERE_TEST_PID_FILE");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_children_die_with_parent(true);
        auto child = Child::spawn({"sleep", "600"}, {.stdout_mode = Stream::Null, .stderr_mode = Stream::Null});
        if (!child) std::_Exit(2);
        std::ofstream(pid_file) << child->pid();
        child->detach();
        ::kill(::getpid(), SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  auto text = common::files::read_all(pid_file);
  ASSERT_TRUE(text) << text.error();
  const int pid = std::stoi(*text);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (test_support::process_running(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(test_support::process_running(pid)) << "sleep " << pid << " outlived the program that started it";
}

}  // namespace
