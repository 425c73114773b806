// A library that cannot be written, for real: the database file made immutable while
// the store has it open, the file system remounted read-only (also after a crash left
// sessions in the write-ahead log), the disk full. Each failure says what is wrong with
// which file, behind the prefix callers know, and the library works again once the
// cause is gone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "history_fixture.hpp"
#include "support/crashed_library.hpp"
#include "support/unwritable.hpp"

namespace {

using namespace history_test;
using records::SessionMode;
namespace fs = std::filesystem;

bool holds_bytes(const fs::path& path) {
  std::error_code ec;
  return fs::file_size(path, ec) > 0 && !ec;
}

std::expected<records::Session, std::string> save(history::HistoryStore& store, std::string text = "hello") {
  return store.save_transcription_result(result_of({segment(0, 1000, std::move(text), AudioSource::Mic)}),
                                         SessionMode::FileImport, 1000, std::nullopt);
}

class UnwritableLibrary : public testing::Test {
 protected:
  // A library of its own on a tmpfs of `bytes`, holding one session.
  void SetUpLibrary(std::size_t bytes) {
    static int count = 0;
    auto mounted = test_support::ScratchMount::mount(test_support::test_root() / fmt::format("lib-{}", count++), bytes);
    if (!mounted) GTEST_SKIP() << mounted.error();
    mount_.emplace(std::move(*mounted));
    path_ = mount_->folder() / "history.db";
    store_.emplace(open_store(path_));
    ASSERT_TRUE(save(*store_));
  }

  std::optional<test_support::ScratchMount> mount_;
  fs::path path_;
  std::optional<history::HistoryStore> store_;
};

TEST(UnwritableLibraryFile, AnImmutableFileIsReadOnly) {
  const fs::path path = fresh_db_path();
  {
    auto store = open_store(path);
    ASSERT_TRUE(save(store));
    auto immutable = test_support::ImmutableFile::make(path);
    if (!immutable) GTEST_SKIP() << "no immutable files here: " << immutable.error();
    // Made immutable while open: the save goes to the write-ahead log beside it, and stays.
    ASSERT_TRUE(save(store));
    auto listed = store.list_sessions(10);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 2u);
  }

  // Immutable before it is opened: it can be read, and every save says why it cannot be written.
  auto immutable = test_support::ImmutableFile::make(path);
  ASSERT_TRUE(immutable) << immutable.error();
  auto store = history::HistoryStore::open_at(path);
  ASSERT_TRUE(store) << store.error();
  auto listed = store->list_sessions(10);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  auto refused = save(*store);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to save session: the session database is read-only: " +
                                          path.string() + " ("))
      << refused.error();

  immutable->release();
  auto writable = open_store(path);
  EXPECT_TRUE(save(writable));
  EXPECT_EQ(writable.list_sessions(10)->size(), 3u);
}

TEST_F(UnwritableLibrary, AReadOnlyFileSystemIsNamed) {
  SetUpLibrary(1 << 20);
  if (IsSkipped()) return;
  store_.reset();
  ASSERT_TRUE(mount_->remount_read_only());

  auto store = history::HistoryStore::open_at(path_);
  ASSERT_TRUE(store) << store.error();
  auto refused = save(*store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to save session: the session database is on a read-only file system: " +
                                 path_.string() + " (attempt to write a readonly database)");
  auto listed = store->list_sessions(10);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
}

// The temporary folder's entries of this program's private library copies.
std::vector<fs::path> library_copies() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("tallowmere-library-")) found.push_back(entry.path());
  }
  return found;
}

// TMPDIR pointing elsewhere for as long as this lives.
class TempFolderAs {
 public:
  explicit TempFolderAs(const fs::path& folder) : old_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempFolderAs() { ::setenv("TMPDIR", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Killed (SIGKILL) with sessions still in the write-ahead log, then the file system
// remounted read-only, as after an error remount or on a backup mount: every committed
// session is listed, found and opened, or the library is refused saying which sessions
// it would miss. Never the older list alone.
TEST(ReadOnlyLibraryAfterACrash, ListsEverySessionOrSaysWhichItCannot) {
  struct Case {
    std::string name;
    std::vector<std::string> checkpointed;
    std::vector<std::string> logged;
    bool log_index_kept;      // the -shm file is there (the crash left it; a backup may not)
    bool temp_folder_usable;  // a private copy can be made
  };
  const std::vector<Case> cases{
      {"all in the log", {}, {"alpha words", "bravo words"}, true, true},
      {"newest in the log", {"alpha words"}, {"bravo words"}, true, true},
      {"newest in the log, no index file", {"alpha words"}, {"bravo words", "charlie words"}, false, true},
      {"all in the log, no index file", {}, {"alpha words", "bravo words"}, false, true},
      {"no index file, no copy possible", {"alpha words"}, {"bravo words"}, false, false},
  };
  static int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mounted = test_support::ScratchMount::mount(test_support::test_root() / fmt::format("crashed-{}", count++),
                                                     8 << 20);
    if (!mounted) GTEST_SKIP() << mounted.error();
    const fs::path path = mounted->folder() / "history.db";
    auto crashed = test_support::leave_crashed_library(path, c.checkpointed, c.logged);
    ASSERT_TRUE(crashed) << crashed.error();
    ASSERT_EQ(crashed->logged.size(), c.logged.size());
    ASSERT_TRUE(holds_bytes(fs::path(path.string() + "-wal")));
    ASSERT_TRUE(fs::exists(path.string() + "-shm"));
    if (!c.log_index_kept) fs::remove(path.string() + "-shm");
    ASSERT_TRUE(mounted->remount_read_only());

    std::optional<test_support::ScratchMount> unusable_temp;
    std::optional<TempFolderAs> temp_as;
    if (!c.temp_folder_usable) {
      auto temp = test_support::ScratchMount::mount(test_support::test_root() / fmt::format("crashed-{}", count++),
                                                    1 << 20);
      ASSERT_TRUE(temp) << temp.error();
      ASSERT_TRUE(temp->remount_read_only());
      temp_as.emplace(temp->folder());
      unusable_temp.emplace(std::move(*temp));
    }
    const auto copies_before = library_copies();
    {
      auto store = history::HistoryStore::open_at(path);
      if (!c.temp_folder_usable) {
        ASSERT_FALSE(store);
        EXPECT_TRUE(store.error().starts_with(
            "failed to open history db: the session database is on a read-only file system and its log " +
            path.string() + "-wal cannot be read there: the sessions saved between "))
            << store.error();
        EXPECT_NE(store.error().find("would be missing, so the library is not shown"), std::string::npos)
            << store.error();
        continue;
      }
      ASSERT_TRUE(store) << store.error();
      auto listed = store->list_sessions(10);
      ASSERT_TRUE(listed) << listed.error();
      std::vector<std::string> ids;
      for (const auto& session : *listed) ids.push_back(session.id);
      std::vector<std::string> expected = crashed->checkpointed;
      expected.insert(expected.end(), crashed->logged.begin(), crashed->logged.end());
      std::sort(ids.begin(), ids.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ids, expected);
      auto found = store->search_segments(c.logged.back(), 10);
      ASSERT_TRUE(found) << found.error();
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ(found->front().session.id, crashed->logged.back());
      auto detail = store->get_session_detail(crashed->logged.back());
      ASSERT_TRUE(detail && *detail) << (detail ? "absent" : detail.error());
      EXPECT_EQ((*detail)->segments.at(0).text, c.logged.back());

      auto refused = save(*store);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "failed to save session: the session database is on a read-only file system: " +
                                     path.string() + " (attempt to write a readonly database)");
    }
    // A copy it was read from went with the store.
    EXPECT_EQ(library_copies(), copies_before);
  }
}

// A library in the rollback-journal mode (where WAL could not be had) whose writer was
// killed mid-transaction, after that transaction had already written into the file, then
// remounted read-only: read as committed (the transaction rolled back in a private copy),
// never the half-written file.
TEST(ReadOnlyLibraryAfterACrash, AnUnfinishedRollbackJournalIsRolledBack) {
  auto mounted = test_support::ScratchMount::mount(test_support::test_root() / "crashed-journal", 16 << 20);
  if (!mounted) GTEST_SKIP() << mounted.error();
  const fs::path path = mounted->folder() / "history.db";
  std::vector<std::string> kept;
  {
    auto store = open_store(path);
    for (int i = 0; i < 3; ++i) {
      auto saved = test_support::save_text_session(store, fmt::format("kept words {}", i));
      ASSERT_TRUE(saved) << saved.error();
      kept.push_back(saved->id);
    }
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto raw = history::sqlite::Connection::open(path);
    // A small cache makes the transaction write into the file before it commits.
    bool done = raw && raw->execute_batch(
                           "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 1; BEGIN;"
                           "DELETE FROM segments; DELETE FROM session_sources; DELETE FROM sessions;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                           "INSERT INTO sessions (id, mode, engine, created_at) "
                           "SELECT 'junk-' || i, 'capture', 'whisper', hex(randomblob(150)) FROM n;");
    const char answer = done ? 'y' : 'n';
    (void)::write(fds[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char answer = 0;
  const bool read = ::read(fds[0], &answer, 1) == 1;
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(read && answer == 'y');
  ASSERT_TRUE(holds_bytes(fs::path(path.string() + "-journal")));
  ASSERT_TRUE(mounted->remount_read_only());

  const auto copies_before = library_copies();
  {
    auto store = history::HistoryStore::open_at(path);
    ASSERT_TRUE(store) << store.error();
    auto listed = store->list_sessions(10000);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& session : *listed) ids.push_back(session.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, kept);
    auto found = store->search_segments("kept", 10);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), 3u);
  }
  EXPECT_EQ(library_copies(), copies_before);
}

TEST_F(UnwritableLibrary, AFullDiskIsNamed) {
  SetUpLibrary(512 << 10);
  if (IsSkipped()) return;
  const fs::path filler = mount_->folder() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  auto refused = save(*store_, std::string(64 << 10, 'y'));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to save ")) << refused.error();
  EXPECT_NE(refused.error().find("the disk holding the session database is full: " + path_.string() +
                                 " (database or disk is full"),
            std::string::npos)
      << refused.error();

  fs::remove(filler);
  EXPECT_TRUE(save(*store_, std::string(64 << 10, 'y')));
  EXPECT_EQ(store_->list_sessions(10)->size(), 2u);
}

}  // namespace
