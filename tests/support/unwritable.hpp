// Files and file systems that cannot be written, for real: a file made immutable (as
// `chattr +i` does), and a small file system of the test's own (tmpfs) to remount
// read-only or fill up. Both need root; the tests skip themselves without it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/unique_fd.hpp"

namespace test_support {

// Sets or clears the file's immutable attribute: not even root may write it, rename
// it or remove it then, through a descriptor opened before or after (on ext4; tmpfs
// lets an open descriptor go on writing).
inline std::expected<void, std::string> set_immutable(const std::filesystem::path& path, bool immutable) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::unexpected(std::string(std::strerror(errno)));
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// A file made immutable for as long as this lives, so the test's folder can go after.
class ImmutableFile {
 public:
  static std::expected<ImmutableFile, std::string> make(const std::filesystem::path& path) {
    if (auto made = set_immutable(path, true); !made) return std::unexpected(made.error());
    return ImmutableFile(path);
  }
  ImmutableFile(ImmutableFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ImmutableFile& operator=(ImmutableFile&&) = delete;
  ~ImmutableFile() { release(); }
  void release() {
    if (!path_.empty()) (void)set_immutable(std::exchange(path_, {}), false);
  }

 private:
  explicit ImmutableFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A tmpfs mounted in a mount namespace private to the calling thread and the threads
// and programs it starts afterwards, so nothing stays mounted when the test process
// ends, however it ends.
class ScratchMount {
 public:
  // A tmpfs of `bytes` at `folder` (created); the reason when it cannot be mounted.
  static std::expected<ScratchMount, std::string> mount(const std::filesystem::path& folder, std::size_t bytes) {
    static const std::string isolated = [] {
      if (::unshare(CLONE_NEWNS) != 0) return fmt::format("no mount namespace of our own: {}", std::strerror(errno));
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fmt::format("mounts cannot be made private: {}", std::strerror(errno));
      }
      return std::string();
    }();
    if (!isolated.empty()) return std::unexpected(isolated);
    std::filesystem::create_directories(folder);
    const std::string options = fmt::format("size={},mode=0755", bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::unexpected(fmt::format("cannot mount a tmpfs: {}", std::strerror(errno)));
    }
    return ScratchMount(folder);
  }

  ScratchMount(ScratchMount&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  ScratchMount& operator=(ScratchMount&&) = delete;
  ~ScratchMount() {
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  const std::filesystem::path& folder() const { return folder_; }

  std::expected<void, std::string> remount_read_only() const {
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::unexpected(fmt::format("cannot remount read-only: {}", std::strerror(errno)));
    }
    return {};
  }

 private:
  explicit ScratchMount(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace test_support
