// Temporary files, atomic replacement and replacement of a user's file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/unique_fd.hpp"
#include "support/proc_stat.hpp"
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

namespace test_support {
namespace {

// Waits (scaled) until the process is in `state` ("Z": ended, not yet collected).
bool wait_for_state(long pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
  while (std::chrono::steady_clock::now() < deadline) {
    auto stat = proc_stat(pid);
    if (stat && stat->state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace
}  // namespace test_support

namespace {

// The kernel's start time of a process (field 22 of its stat line).
std::string start_ticks_of(long pid) {
  auto stat = f::read_all(fmt::format("/proc/{}/stat", pid));
  if (!stat) return {};
  std::string_view rest = std::string_view(*stat).substr(stat->rfind(')') + 2);
  for (int field = 3; field < 22; ++field) rest.remove_prefix(rest.find(' ') + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

std::string boot_line() {
  auto id = f::read_all("/proc/sys/kernel/random/boot_id").value_or("");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return "boot " + id + "\n";
}

}  // namespace

// The record is written as the files come and go, and after a kill the next run
// removes exactly the files it lists, once their process is no longer the one that
// made them: ours and a live one's told apart by id and start time.
TEST(TempFileRecord, ListsHeldFilesAndTheNextRunRemovesWhatAnEndedOneLeft) {
  const auto folder = test_support::test_root() / "records";
  f::keep_record_of_temp_files(folder);
  const auto own = folder / fmt::format("{}-{}.list", ::getpid(), start_ticks_of(::getpid()));
  const auto user = test_support::test_root() / "user";
  fs::create_directories(user);
  {
    auto held = f::TempFile::create_named("burn-", ".srt");
    ASSERT_TRUE(held) << held.error();
    auto partial = f::ReplacementFile::create(user / "video.mp4");
    ASSERT_TRUE(partial) << partial.error();
    const auto text = f::read_all(own).value_or("");
    EXPECT_EQ(text, boot_line() + "+" + held->path().string() + "\n+" + partial->path().string() + "\n");
    // Our own run is alive: nothing of it goes.
    EXPECT_EQ(f::remove_temp_files_of_ended_runs(folder), 0u);
    EXPECT_TRUE(fs::exists(held->path()));
    EXPECT_TRUE(fs::exists(partial->path()));
  }
  // Nothing held: the record starts again.
  EXPECT_EQ(f::read_all(own).value_or(""), boot_line());

  // Records of other runs, as a kill -9 leaves them.
  auto sleeper = common::process::Child::spawn({"sleep", "600"});
  ASSERT_TRUE(sleeper) << sleeper.error().message;
  const auto temp = common::paths::temp_dir();
  auto leave = [](const fs::path& path) {
    test_support::write_text(path, "left");
    return path;
  };
  const auto live_file = leave(temp / "tallowmere-burn-1.srt");
  const auto dead_file = leave(temp / "tallowmere-burn-2.srt");
  const auto dead_partial = leave(user / ".tallowmere-77-00ff.mp4");
  const auto struck_off = leave(temp / "tallowmere-burn-3.srt");
  const auto not_ours = leave(user / "holiday.mp4");  // listed, but no name of ours
  const auto linked = leave(user / "linked-to.mp4");
  fs::create_symlink(linked, user / ".tallowmere-78-00ff.mp4");
  const auto reused = leave(temp / "tallowmere-burn-4.srt");
  const auto line_break = leave(temp / "tallowmere-burn-5\n%0A.srt");

  const auto live = folder / fmt::format("{}-{}.list", sleeper->pid(), start_ticks_of(sleeper->pid()));
  test_support::write_text(live, boot_line() + "+" + live_file.string() + "\n");
  const auto dead = folder / "999999999-12.list";
  test_support::write_text(dead, boot_line() + "+" + dead_file.string() + "\n+" + dead_partial.string() + "\n+" +
                                     struck_off.string() + "\n-" + struck_off.string() + "\n+" + not_ours.string() +
                                     "\n+" + (user / ".tallowmere-78-00ff.mp4").string() +
                                     "\n+" + (temp / "tallowmere-burn-5%0A%250A.srt").string() + "\n+" +
                                     (temp / "tallowmere-torn").string());
  // The sleeper's id, but another start time: a process that took a dead one's id.
  const auto taken = folder / fmt::format("{}-1.list", sleeper->pid());
  test_support::write_text(taken, boot_line() + "+" + reused.string() + "\n");
  EXPECT_EQ(f::remove_temp_files_of_ended_runs(folder), 4u);  // dead_file, dead_partial, reused, line_break
  EXPECT_TRUE(fs::exists(live_file));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(dead_file));
  EXPECT_FALSE(fs::exists(dead_partial));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(line_break));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(taken));
  EXPECT_TRUE(fs::exists(struck_off));
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_TRUE(fs::is_symlink(user / ".tallowmere-78-00ff.mp4"));
  EXPECT_EQ(f::read_all(linked).value_or(""), "left");

  // The sleeper's run, once it has ended: dead already while its parent has not yet
  // collected it.
  sleeper->kill();
  ASSERT_TRUE(test_support::wait_for_state(sleeper->pid(), 'Z'));
  EXPECT_EQ(f::remove_temp_files_of_ended_runs(folder), 1u);
  sleeper->wait();
  EXPECT_FALSE(fs::exists(live_file));
  EXPECT_FALSE(fs::exists(live));
}

// A machine started again gives every id and start time anew: a record of an earlier
// boot is an ended run even when its id and start time match a live process.
TEST(TempFileRecord, ARecordOfAnEarlierBootIsAnEndedRun) {
  const auto folder = test_support::test_root() / "boot-records";
  fs::create_directories(folder);
  auto sleeper = common::process::Child::spawn({"sleep", "600"});
  ASSERT_TRUE(sleeper) << sleeper.error().message;
  const auto left = common::paths::temp_dir() / "tallowmere-burn-9.srt";
  test_support::write_text(left, "left");
  const auto record = folder / fmt::format("{}-{}.list", sleeper->pid(), start_ticks_of(sleeper->pid()));
  test_support::write_text(record, "boot 00000000-0000-0000-0000-000000000000\n+" + left.string() + "\n");
  EXPECT_EQ(f::remove_temp_files_of_ended_runs(folder), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(record));
}
