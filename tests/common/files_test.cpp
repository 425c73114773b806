// Temporary files, atomic replacement and replacement of a user's file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "support/test_env.hpp"

namespace f = common::files;
namespace fs = std::filesystem;

// The path is copied out of the inner scope because the last check needs the name after the
// TempFile that owned the file is gone.
TEST(TempFile, NamedInTheTemporaryFolderOwnerOnlyAndRemovedWhenDropped) {
  fs::path path;
  {
    auto file = f::TempFile::create_named("summary-", ".txt");
    ASSERT_TRUE(file) << file.error();
    path = file->path();
    EXPECT_EQ(path.parent_path(), common::paths::temp_dir());
    auto name = path.filename().string();
    EXPECT_TRUE(name.starts_with("tallowmere-summary-")) << name;
    EXPECT_TRUE(name.ends_with(".txt")) << name;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
    // to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(file->write_all("hello"));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempFile, RefusesExistingFilesAndLinks) {
  auto target = test_support::test_root() / "target";
  ASSERT_TRUE(f::write_atomically(target, "secret"));
  auto link = common::paths::temp_dir() / "tallowmere-link";
  fs::create_symlink(target, link);
  EXPECT_FALSE(f::TempFile::create(link));
  // Had creation followed the link, it could have emptied or overwritten the target, so a refusal
  // is not enough: the old content must still be there.
  EXPECT_EQ(*f::read_all(target), "secret");
  EXPECT_FALSE(f::TempFile::create(target));
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryBehind) {
  auto dir = test_support::test_root() / "atomic";
  fs::create_directories(dir);
  auto path = dir / "settings.json";
  ASSERT_TRUE(f::write_atomically(path, "one"));
  ASSERT_TRUE(f::write_atomically(path, "two"));
  EXPECT_EQ(*f::read_all(path), "two");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  // One entry means settings.json alone; a temporary left by either write would make it two.
  EXPECT_EQ(entries, 1);
  // The parent folder does not exist, and the write fails rather than creating it.
  EXPECT_FALSE(f::write_atomically(dir / "missing" / "x", "y"));
}

// A link is written through: the file it names is replaced in its own folder, keeps its
// permissions, and the link stays a link. What is dropped before commit leaves nothing.
TEST(ReplacementFile, WritesThroughALinkKeepsPermissionsAndLeavesNoTemporaryBehind) {
  auto real_dir = test_support::test_root() / "replace-real";
  auto link_dir = test_support::test_root() / "replace-links";
  fs::create_directories(real_dir);
  fs::create_directories(link_dir);
  ASSERT_TRUE(f::write_atomically(real_dir / "notes.md", "old"));
  // 0604 is a mode that a new file is unlikely to get by default, so finding it after the
  // replacement shows it was carried over from the old file.
  ASSERT_EQ(::chmod((real_dir / "notes.md").c_str(), 0604), 0);
  fs::create_symlink(real_dir / "notes.md", link_dir / "notes.md");

  ASSERT_TRUE(f::replace_file(link_dir / "notes.md", "new"));
  EXPECT_TRUE(fs::is_symlink(link_dir / "notes.md"));
  EXPECT_EQ(*f::read_all(real_dir / "notes.md"), "new");
  struct stat info {};
  ASSERT_EQ(::stat((real_dir / "notes.md").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604u);

  {
    auto abandoned = f::ReplacementFile::create(real_dir / "notes.md");
    ASSERT_TRUE(abandoned) << abandoned.error();
    // A rename works only within one file system, so the temporary has to sit in the folder of the
    // file it will replace.
    EXPECT_EQ(abandoned->path().parent_path(), real_dir);
    EXPECT_EQ(abandoned->path().extension(), ".md");
    ASSERT_TRUE(abandoned->write_all("half of a new"));
  }
  // The scope ended without a commit, so the half-written text must not have reached the file.
  EXPECT_EQ(*f::read_all(real_dir / "notes.md"), "new");
  for (const auto& dir : {real_dir, link_dir}) {
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1) << dir;
  }

  EXPECT_EQ(f::replace_file(real_dir, "x").error(), "Is a directory");
  EXPECT_EQ(f::replace_file("notes.md", "x").error(), "path is not absolute");
  // The relative name was refused before anything could be created in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "notes.md"));
}

TEST(UniqueFd, OwnsOneDescriptorThroughMovesAndReportsAFailedClose) {
  // F_GETFD only reads the descriptor's flags, so asking leaves it as it was; it gives -1 once the
  // number is closed.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes by move construction, then by move assignment. When the scope ends all
    // three objects are destroyed, but only `third` still holds the descriptor.
    common::UniqueFd first(raw);
    common::UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    common::UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));  // closed once, by the last owner

  common::UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After release the object no longer closes the descriptor, so the test has to do it.
  const int kept = released.release();
  EXPECT_FALSE(released.valid());
  EXPECT_TRUE(is_open(kept));
  ::close(kept);

  common::UniqueFd none;
  EXPECT_TRUE(none.close().has_value());
  // A descriptor that is no longer open: the close reports it.
  common::UniqueFd stale(kept);
  // `kept` was closed above and nothing has been opened since, so the number is free and closing
  // it gives EBADF.
  auto closed = stale.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), std::strerror(EBADF));
  EXPECT_FALSE(stale.valid());
}
