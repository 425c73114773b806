// Temporary files and atomic replacement over POSIX descriptors.
#include "common/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/time.hpp"

namespace common::files {

std::filesystem::path temp_name(std::string_view purpose, std::string_view suffix) {
  return paths::temp_dir() / fmt::format("tallowmere-{}{}{}", purpose, time::nanos_stamp(), suffix);
}

std::expected<TempFile, std::string> TempFile::create(std::filesystem::path path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  return TempFile(std::move(path), std::move(fd));
}

std::expected<TempFile, std::string> TempFile::create_named(std::string_view purpose, std::string_view suffix) {
  return create(temp_name(purpose, suffix));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), owned_(other.owned_) {
  other.owned_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    owned_ = other.owned_;
    other.owned_ = false;
  }
  return *this;
}

TempFile::~TempFile() { reset(); }

void TempFile::reset() noexcept {
  fd_.reset();
  if (owned_ && !path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  owned_ = false;
}

std::expected<void, std::string> TempFile::write_all(std::string_view bytes) {
  if (!fd_) return std::unexpected("file is closed");
  return write_fd(fd_.get(), bytes);
}

std::expected<void, std::string> TempFile::close() {
  return fd_.close();
}

std::filesystem::path TempFile::release() {
  owned_ = false;
  fd_.reset();
  return path_;
}

std::expected<void, std::string> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device random;
  auto temp = dir / fmt::format(".{}.{}-{:x}.tmp", path.filename().string(), ::getpid(), random());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto written = write_fd(fd.get(), bytes); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(std::strerror(errno));
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<OpenedFile, std::string> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.fd) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  file.size = static_cast<std::uint64_t>(info.st_size);
  if (file.size > max_bytes) {
    return std::unexpected(max_bytes % (1024 * 1024) == 0 && max_bytes > 0
                               ? fmt::format("larger than {} MB", max_bytes / (1024 * 1024))
                               : fmt::format("larger than {} bytes", max_bytes));
  }
  return file;
}

std::expected<std::size_t, std::string> read_fd(int fd, std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace common::files
