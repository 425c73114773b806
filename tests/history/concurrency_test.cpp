// Two processes saving into one database file at once, as the desktop application
// and the command-line program do.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "history_fixture.hpp"

namespace {

using namespace history_test;

// Saves sessions for `run_for`, then reports how many were saved on `out`; exits 1
// on the first failure, after printing it.
[[noreturn]] void writer_process(const std::filesystem::path& path, std::chrono::milliseconds run_for, int out) {
  auto store = history::HistoryStore::open_at(path);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().c_str());
    ::_exit(1);
  }
  std::vector<records::TranscriptSegment> segments;
  for (int i = 0; i < 20; ++i) segments.push_back(segment(i * 100, i * 100 + 100, "shared library words " + std::to_string(i)));
  auto input = result_of(std::move(segments));
  std::int64_t saved = 0;
  auto deadline = std::chrono::steady_clock::now() + run_for;
  while (std::chrono::steady_clock::now() < deadline) {
    auto session = store->save_transcription_result(input, records::SessionMode::Capture, 2000, std::nullopt);
    if (!session) {
      std::fprintf(stderr, "save: %s\n", session.error().c_str());
      ::_exit(1);
    }
    ++saved;
    // Reads in between, as the other program's listing would.
    if (saved % 10 == 0 && !store->list_session_previews(20)) ::_exit(1);
  }
  bool written = ::write(out, &saved, sizeof saved) == static_cast<ssize_t>(sizeof saved);
  ::_exit(written ? 0 : 1);
}

TEST(SessionDatabaseProcesses, TwoWritersLoseNothing) {
  auto path = fresh_db_path();
  { auto store = open_store(path); }  // created before the writers race to create it

  struct Writer {
    pid_t pid;
    int read_end;
  };
  std::vector<Writer> writers;
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer_process(path, std::chrono::milliseconds(3000), fds[1]);
    }
    ::close(fds[1]);
    writers.push_back({pid, fds[0]});
  }

  std::int64_t total = 0;
  for (auto& writer : writers) {
    std::int64_t saved = 0;
    auto got = ::read(writer.read_end, &saved, sizeof saved);
    ::close(writer.read_end);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed (see its standard error)";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof saved));
    EXPECT_GT(saved, 0);
    total += saved;
  }

  auto raw = raw_connection(path);
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM sessions"), total);
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM segments"), total * 20);
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM session_sources"), total);
  EXPECT_EQ(query_int(raw, "SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH '\"words\" AND \"7\"'"), total);
}

}  // namespace
