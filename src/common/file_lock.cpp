// Advisory file locks over flock(2).
#include "common/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

std::expected<FileLock, LockFailure> FileLock::try_lock(const std::filesystem::path& path, Open open) {
  // Without O_CLOEXEC a program started by exec would inherit the descriptor and could keep the
  // lock after its owner is gone.
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (open == Open::CreateIfMissing) flags |= O_CREAT;
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) {
    // With CreateIfMissing, ENOENT points to a missing folder on the way, so it counts as Failed.
    if (errno == ENOENT && open == Open::Existing) return std::unexpected(LockFailure{LockFailure::Kind::Missing, {}});
    return std::unexpected(LockFailure{LockFailure::Kind::Failed, std::strerror(errno)});
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(LockFailure{LockFailure::Kind::Busy, {}});
    return std::unexpected(LockFailure{LockFailure::Kind::Failed, std::strerror(errno)});
  }
  return FileLock(std::move(fd));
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
