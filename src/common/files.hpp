// Small-file discipline: exclusive owner-only temporary files that remove themselves,
// and whole-file writes that replace the old file atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace common::files {

// "tallowmere-" + purpose + Unix nanoseconds + suffix, directly in the temporary folder.
// Example: temp_name("apple-speech-", ".f32").
std::filesystem::path temp_name(std::string_view purpose, std::string_view suffix = {});

// A file created exclusively (never through a link), mode 0600 unless asked otherwise
// (less the umask), removed when the owner is dropped unless it was released.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(std::filesystem::path path, unsigned mode = 0600);
  // temp_name(purpose, suffix), created.
  static std::expected<TempFile, std::string> create_named(std::string_view purpose, std::string_view suffix = {});

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  std::expected<void, std::string> write_all(std::string_view bytes);
  // Closes the descriptor; the file stays until the owner is dropped.
  std::expected<void, std::string> close();
  // Gives up ownership: the file is no longer removed.
  std::filesystem::path release();

 private:
  TempFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void reset() noexcept;

  std::filesystem::path path_;
  UniqueFd fd_;
  bool owned_ = true;
  int slot_ = -1;  // where a signal handler finds the path to remove
  bool recorded_ = false;  // listed in this process's record of held files
};

// Removes every TempFile still owned by this process when SIGINT, SIGTERM or SIGHUP
// arrives, then ends the process by that signal as it would have ended without it.
// Programs call it once at start-up; a signal whose handler is set already is left alone.
void remove_temp_files_on_signals();

// The same removal from an ordinary thread, for a program that handles those signals
// in its own event loop: every TempFile still held is removed now (its owner finds it
// gone later). Safe while other threads make and drop TempFiles.
void remove_held_temp_files();

// From now on every TempFile this process makes is listed, before it exists, in a
// record of its own in `folder` (named by the process id and its start time, so a
// reused id is told apart), and struck off when it is dropped or released: what a
// kill -9 or a crash leaves behind, beside a user's file too, can be found by the next
// run. The record goes when the process ends holding none. The first folder given
// holds for the life of the process; without one, nothing is recorded. A record that
// cannot be written is done without.
void keep_record_of_temp_files(const std::filesystem::path& folder);

// Removes this process's record now when none of the files it lists as held is still
// there (done at exit too), for a program that ends without running its exit handlers.
void close_temp_file_record();

// Removes what the runs recorded in `folder` left, for each run that is no longer a
// live process (the id gone, or taken by a process that started at another time, or
// a machine started again since), then its record. Only a regular file of this user
// whose name has "tallowmere" in it is removed, never through a link. Gives how many
// files went.
std::size_t remove_temp_files_of_ended_runs(const std::filesystem::path& folder);

// Flushes a growing file to the disk at most once per interval, so a power loss
// costs at most that much of a recording (a crash costs nothing: the data is in the
// page cache once written).
class PeriodicSync {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{1000};
  explicit PeriodicSync(std::chrono::steady_clock::duration interval = kDefaultInterval) : interval_(interval) {}
  // After a write to `fd`: flushes it when the interval has passed since the last flush.
  void after_write(int fd);
  // Flushes now; failures are ignored (the data is still written, only not yet on the disk).
  void sync_now(int fd);

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Writes all bytes to an open descriptor, retrying short writes and EINTR.
std::expected<void, std::string> write_fd(int fd, std::string_view bytes);

// Replaces `path` with `bytes`: written to a temporary file in the same folder,
// flushed, then renamed over the old file, so readers see the old or the new
// content and never a torn one. The error is the system's text.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// A new version of a file the user named, written beside it and renamed over it only
// once it is complete and on the disk: a failure on the way (a full disk, a write
// error, a crash) leaves the old file byte for byte as it was, and no temporary file
// behind (the TempFile removes it, also on SIGINT, SIGTERM and SIGHUP).
class ReplacementFile {
 public:
  // `target` must be absolute ("path is not absolute"): a relative one would land in
  // whatever the working folder happens to be. An existing target must be a regular
  // file, checked without opening it, so a FIFO never blocks ("not a regular file"; a
  // folder gives the system's "Is a directory"); a link is followed, and its file is
  // replaced in the folder it is in. A missing folder gives the system's text.
  static std::expected<ReplacementFile, std::string> create(const std::filesystem::path& target);

  // The temporary file: ours alone (exclusive, never through a link), ending in the
  // target's extension, so a program writing it can tell the format from the name.
  const std::filesystem::path& path() const { return temp_.path(); }
  std::expected<void, std::string> write_all(std::string_view bytes) { return temp_.write_all(bytes); }
  // Flushes the content to the disk and closes it, checking both, gives it the old
  // file's permissions (a new file has 0666 less the umask, as a plain create gives)
  // and renames it over the target. Whatever wrote the temporary file must be done.
  std::expected<void, std::string> commit();

 private:
  ReplacementFile(TempFile temp, std::filesystem::path target, std::optional<unsigned> kept_mode)
      : temp_(std::move(temp)), target_(std::move(target)), kept_mode_(kept_mode) {}

  TempFile temp_;
  std::filesystem::path target_;  // the link's file when the target named is a link
  std::optional<unsigned> kept_mode_;  // the permissions of the file replaced
};

// The whole of `bytes` as the new content of `target`, through a ReplacementFile.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

// The whole content of a regular file of at most `max_bytes` bytes. Anything else is
// refused before it is read: "not a regular file" (a device such as /dev/zero, a
// FIFO, which is opened without waiting for a writer, a folder) or "larger than N MB"
// (also when it grows past that while being read); else the system's text.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether the entry's metadata can be read, links followed: a dangling link or a
// folder we may not search counts as missing.
bool metadata_readable(const std::filesystem::path& path);

// A size limit as messages give it: "16 MB" for whole mebibytes, else "1000 bytes".
std::string size_text(std::uint64_t bytes);

// The whole file as bytes; the error is the system's text.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

// A regular file opened for reading piece by piece, its size known before the first
// read, so a long file never has to be held whole.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
// Refuses, unread, what is not a regular file ("not a regular file": a device such as
// /dev/zero, a FIFO, which is opened without waiting for a writer, a folder) and a
// file above `max_bytes` ("larger than N MB"); else the system's text.
std::expected<OpenedFile, std::string> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// Fills `out` from the descriptor's current position, retrying short reads and EINTR;
// gives how many bytes came (fewer only at the end of the file).
std::expected<std::size_t, std::string> read_fd(int fd, std::span<char> out);
// The same from `offset`, leaving the descriptor's position alone.
std::expected<std::size_t, std::string> read_fd_at(int fd, std::uint64_t offset, std::span<char> out);

}  // namespace common::files
