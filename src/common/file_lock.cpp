// Advisory file locks over flock(2), with the table of the locks this process holds.
#include "common/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace common {

namespace {

struct HeldLocks {
  std::mutex mutex;
  std::set<std::pair<dev_t, ino_t>> files;
};

// Never destroyed: a lock in a static object may be released after this would be.
HeldLocks& held_locks() {
  static HeldLocks* table = new HeldLocks();
  return *table;
}

LockFailure failed(int error) { return {LockFailure::Kind::Failed, std::strerror(error)}; }

}  // namespace

std::expected<FileLock, LockFailure> FileLock::try_lock(const std::filesystem::path& path, Open open) {
  HeldLocks& table = held_locks();
  // Held through the open and the lock, so no other owner here opens the file meanwhile.
  std::lock_guard guard(table.mutex);
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && table.files.contains({named.st_dev, named.st_ino})) {
    return std::unexpected(LockFailure{LockFailure::Kind::Busy, {}});
  }

  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (open == Open::CreateIfMissing) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd && errno == EROFS) {
    // A read-only file system: a lock needs no write access to its file (except where
    // the lock is a record lock, which then fails below).
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && errno == ENOENT && open == Open::CreateIfMissing) errno = EROFS;
  }
  if (!fd) {
    if (errno == ENOENT && open == Open::Existing) return std::unexpected(LockFailure{LockFailure::Kind::Missing, {}});
    return std::unexpected(failed(errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(failed(errno));
  // Replaced by a file this process holds between the look and the open.
  if (table.files.contains({opened.st_dev, opened.st_ino})) return std::unexpected(LockFailure{LockFailure::Kind::Busy, {}});
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockFailure{LockFailure::Kind::Busy, {}});
    return std::unexpected(failed(errno));
  }
  table.files.insert({opened.st_dev, opened.st_ino});
  return FileLock(std::move(fd), opened.st_dev, opened.st_ino);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), device_(std::exchange(other.device_, 0)), inode_(std::exchange(other.inode_, 0)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    device_ = std::exchange(other.device_, 0);
    inode_ = std::exchange(other.inode_, 0);
  }
  return *this;
}

void FileLock::release() noexcept {
  if (!fd_) return;
  HeldLocks& table = held_locks();
  std::lock_guard guard(table.mutex);
  fd_.reset();
  table.files.erase({device_, inode_});
}

bool FileLock::unlinked() const {
  struct stat status {};
  // A lock on a nameless file excludes nobody who opens the path afresh.
  return fd_ && ::fstat(fd_.get(), &status) == 0 && status.st_nlink == 0;
}

void FileLock::write_note(const std::string& text) const {
  if (!fd_) return;
  // Truncating first drops the tail of a longer note: "67" over "12345" would otherwise read
  // "67345".
  if (::ftruncate(fd_.get(), 0) != 0) return;
  (void)::pwrite(fd_.get(), text.data(), text.size(), 0);
}

}  // namespace common
