// The child-process runner against real programs.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <unistd.h>

#include "common/process.hpp"
#include "support/proc_stat.hpp"

namespace p = common::process;
using namespace std::chrono_literals;

TEST(Process, CollectsBothStreamsAndTheExitStatus) {
  auto out = p::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "out");
  EXPECT_EQ(out->stderr_text, "err");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 1 MiB on each stream: more than a pipe holds, so both must be drained at once.
  auto out = p::run({"sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text.size(), 1048576u);
  EXPECT_EQ(out->stderr_text.size(), 1048576u);
}

TEST(Process, StandardInputIsClosedUnlessGiven) {
  auto closed = p::run({"cat"});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->stdout_text, "");
  std::string big(300000, 'x');
  auto fed = p::run({"cat"}, {.stdin_data = big});
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->stdout_text, big);
}

TEST(Process, NotFoundIsToldApart) {
  auto missing = p::run({"/nonexistent/tallowmere-nothing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, p::SpawnErrorKind::NotFound);
  auto on_path = p::run({"tallowmere-no-such-program-anywhere"});
  ASSERT_FALSE(on_path);
  EXPECT_EQ(on_path.error().kind, p::SpawnErrorKind::NotFound);
  auto not_executable = p::run({"/etc/hostname"});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().kind, p::SpawnErrorKind::Other);
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  auto out = p::run({"printf", "%s|", "a b", "$(echo no)", "; rm -rf x", ""});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "a b|$(echo no)|; rm -rf x||");
}

TEST(Process, TimeoutKillsTheChild) {
  auto out = p::run({"sleep", "30"}, {.timeout = 200ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
}

TEST(Process, StatusIsCachedAfterTheFirstReap) {
  auto child = p::Child::spawn({"true"});
  ASSERT_TRUE(child);
  auto first = child->wait();
  EXPECT_TRUE(first.success());
  // Once reaped, neither waiting nor signalling touches the (possibly reused) pid.
  child->kill();
  EXPECT_TRUE(child->wait().success());
  EXPECT_TRUE(child->try_wait()->success());
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
  int pid = -1;
  {
    auto child = p::Child::spawn({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, LineSplitterHandlesCrLfAndATornTail) {
  std::vector<std::string> lines;
  p::LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  splitter.feed("one\r\ntw");
  splitter.feed("o\n\nthree");
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(Process, ExtraEnvironmentReplacesOurEntryOfTheSameName) {
  auto out = p::run({"sh", "-c", "env | grep -c '^HOME='; printf %s \"$HOME\""}, {.extra_env = {"HOME=/elsewhere"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, "1\n/elsewhere");
}

// A child that floods its output is stopped at the cap, quickly and with a text that
// says so; with input still being fed, the feeding thread ends too.
TEST(Process, OutputPastTheCapStopsTheChild) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> stdin_data;
    std::string error;
  } cases[] = {
      {{"yes"}, std::nullopt, "yes wrote more than 1 MB"},
      {{"sh", "-c", "yes >&2"}, std::nullopt, "sh wrote more than 1 MB"},
      {{"sh", "-c", "yes"}, std::string(8 * 1024 * 1024, 'x'), "sh wrote more than 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = p::run(c.argv, {.stdin_data = c.stdin_data, .timeout = std::chrono::seconds(60),
                               .max_output_bytes = 1024 * 1024});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, p::SpawnErrorKind::Other);
    EXPECT_EQ(out.error().message, c.error);
  }
  // Exactly the cap is still an answer.
  auto exact = p::run({"head", "-c", "4096", "/dev/zero"}, {.max_output_bytes = 4096});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->stdout_text.size(), 4096u);
}

TEST(Process, AStopRequestEndsAChildThatWritesNothingEvenWhenStopped) {
  // The child writes a line, then stops itself: only the request can end the drain.
  auto child = p::Child::spawn({"sh", "-c", "echo ready; kill -STOP $$; sleep 30"});
  ASSERT_TRUE(child);
  bool ready = false;
  auto drained = child->drain(
      [&](std::string_view chunk) {
        if (chunk.find("ready") != std::string_view::npos) ready = true;
      },
      {}, std::nullopt,
      // Asked again and again; it says stop once the child sits stopped.
      [&, pid = child->pid()] {
        auto stat = test_support::proc_stat(pid);
        return ready && stat && stat->state == 'T';
      });
  EXPECT_TRUE(drained.stopped);
  EXPECT_FALSE(drained.timed_out);
  EXPECT_EQ(drained.status.signal, SIGTERM) << drained.status.describe();
}

TEST(Process, TerminateKillsAChildThatIgnoresSigtermAfterTheGrace) {
  auto child = p::Child::spawn({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  ASSERT_TRUE(child);
  char buffer[16];
  ASSERT_GT(::read(child->stdout_fd(), buffer, sizeof buffer), 0);  // the trap is set
  auto status = child->terminate(100ms);
  EXPECT_EQ(status.signal, SIGKILL) << status.describe();
}
