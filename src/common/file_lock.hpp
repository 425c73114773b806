// An exclusive advisory lock (flock) on a file, held for as long as its owner lives:
// the kernel releases it when the descriptor closes, so also when the process dies,
// however it dies. Other processes, and other owners in this process, see it as busy.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/unique_fd.hpp"

namespace common {

struct LockFailure {
  enum class Kind {
    Busy,     // another owner holds the lock
    Missing,  // the file does not exist (and was not to be created)
    Failed,   // the file could not be opened or locked: `text` says why
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class FileLock {
 public:
  enum class Open { Existing, CreateIfMissing };

  // Opens `path` (never through a link; created with mode 0666 before the umask when
  // asked) and locks it without waiting.
  static std::expected<FileLock, LockFailure> try_lock(const std::filesystem::path& path, Open open);

  FileLock() = default;

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The locked file no longer has a name: whoever held it before us removed it (and
  // the folder it was in) while we waited for it.
  bool unlinked() const;
  // Replaces the file's content with `text` (the holder's pid, say); errors are ignored.
  void write_note(const std::string& text) const;
  void release() { fd_.reset(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace common
