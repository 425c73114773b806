// An exclusive advisory lock (flock) on a file, held for as long as its owner lives:
// the kernel releases it when the descriptor closes, so also when the process dies,
// however it dies. Other processes, and other owners in this process, see it as busy.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "common/unique_fd.hpp"

namespace common {

struct LockFailure {
  enum class Kind {
    Busy,     // another owner holds the lock
    Missing,  // the file does not exist (and was not to be created)
    Failed,   // the file could not be opened or locked: `text` says why; nobody can
              // tell whether another owner holds it
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class FileLock {
 public:
  enum class Open { Existing, CreateIfMissing };

  // Opens `path` (never through a link; created with mode 0666 before the umask when
  // asked; read-only where the file system is) and locks it without waiting.
  //
  // The locks held in this process are also kept in a table of their files: where
  // flock is carried out as a record lock on the whole file (NFS, SMB), the kernel
  // would grant a second owner in the same process the same lock, and closing that
  // owner's descriptor would drop the first owner's. A file this process holds is
  // therefore busy without being opened again.
  static std::expected<FileLock, LockFailure> try_lock(const std::filesystem::path& path, Open open);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The locked file no longer has a name: whoever held it before us removed it (and
  // the folder it was in) while we waited for it.
  bool unlinked() const;
  // Replaces the file's content with `text` (the holder's pid, say); errors are ignored.
  void write_note(const std::string& text) const;
  void release() noexcept;

 private:
  FileLock(UniqueFd fd, dev_t device, ino_t inode) : fd_(std::move(fd)), device_(device), inode_(inode) {}
  UniqueFd fd_;
  // The file's identity in the table of held locks (valid while fd_ is).
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace common
