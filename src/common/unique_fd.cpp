#include "common/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace common {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::expected<void, std::string> UniqueFd::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(std::exchange(fd_, -1));
  // On Linux the descriptor is gone even when close is interrupted; retrying could
  // close a descriptor another thread has just opened.
  if (rc != 0 && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace common
