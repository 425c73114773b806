// A library that cannot be written, for real: the database file made immutable while
// the store has it open, the file system remounted read-only, the disk full. Each
// failure says what is wrong with which file, behind the prefix callers know, and the
// library works again once the cause is gone.
#include <gtest/gtest.h>

#include <fstream>

#include "history_fixture.hpp"
#include "support/unwritable.hpp"

namespace {

using namespace history_test;
using records::SessionMode;
namespace fs = std::filesystem;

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
