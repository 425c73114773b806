// Temporary files and atomic replacement over POSIX descriptors.
#include "common/files.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/time.hpp"

namespace common::files {

namespace {

// The owned temporary files, readable from a signal handler: fixed slots, each
// holding a path that is complete whenever its state says so.
constexpr std::size_t kTempSlots = 64;
constexpr std::size_t kTempPathBytes = 4096;
// kCreating: the path is complete and its file is being made; whether it was is
// known a moment later.
enum SlotState : int { kFree = 0, kWriting = 1, kCreating = 2, kHeld = 3 };
struct TempSlot {
  std::atomic<int> state{kFree};
  char path[kTempPathBytes] = {};
};
std::array<TempSlot, kTempSlots> g_temp_slots;

// Takes a slot for `path` before its file is made, in state kCreating.
int claim_temp_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= kTempPathBytes) return -1;
  for (std::size_t i = 0; i < kTempSlots; ++i) {
    int expected = kFree;
    if (!g_temp_slots[i].state.compare_exchange_strong(expected, kWriting)) continue;
    std::memcpy(g_temp_slots[i].path, text.c_str(), text.size() + 1);
    g_temp_slots[i].state.store(kCreating);
    return static_cast<int>(i);
  }
  return -1;  // more files than slots: these are only removed by their owner
}

// Holds the claimed slot when its file was made, else frees it.
void settle_temp_path(int slot, bool created) {
  if (slot >= 0) g_temp_slots[static_cast<std::size_t>(slot)].state.store(created ? kHeld : kFree);
}

void let_go_temp_path(int slot) {
  if (slot >= 0) g_temp_slots[static_cast<std::size_t>(slot)].state.store(kFree);
}

extern "C" void remove_temp_files_and_reraise(int number) {
  for (auto& slot : g_temp_slots) {
    // A file being made on another thread is waited for: the thread making it holds
    // these signals back, so it is never the one this handler interrupted.
    while (slot.state.load() == kCreating) {
    }
    if (slot.state.load() == kHeld) ::unlink(slot.path);
  }
  struct sigaction original {};
  original.sa_handler = SIG_DFL;
  sigemptyset(&original.sa_mask);
  ::sigaction(number, &original, nullptr);
  ::raise(number);
}

}  // namespace

void remove_temp_files_on_signals() {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    // An ignored signal stays ignored (nohup); a handler of the program's own stays.
    if (current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = remove_temp_files_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(number, &action, nullptr);
  }
}

void PeriodicSync::after_write(int fd) {
  const auto now = std::chrono::steady_clock::now();
  if (!last_) {
    last_ = now;
    return;
  }
  if (now - *last_ < interval_) return;
  sync_now(fd);
  last_ = now;
}

void PeriodicSync::sync_now(int fd) {
  if (fd >= 0) (void)::fdatasync(fd);
}

std::filesystem::path temp_name(std::string_view purpose, std::string_view suffix) {
  return paths::temp_dir() / fmt::format("tallowmere-{}{}{}", purpose, time::nanos_stamp(), suffix);
}

std::expected<TempFile, std::string> TempFile::create(std::filesystem::path path, unsigned mode) {
  // The path is known to the signal handler before the file exists, and the signals
  // that remove files wait until the outcome is recorded: at no moment is the file
  // there but unknown to the handler.
  sigset_t removal_signals;
  sigset_t previous;
  sigemptyset(&removal_signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&removal_signals, number);
  pthread_sigmask(SIG_BLOCK, &removal_signals, &previous);
  const int slot = claim_temp_path(path);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  const int open_error = errno;
  settle_temp_path(slot, static_cast<bool>(fd));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!fd) return std::unexpected(std::string(std::strerror(open_error)));
  TempFile file(std::move(path), std::move(fd));
  file.slot_ = slot;
  return file;
}

std::expected<TempFile, std::string> TempFile::create_named(std::string_view purpose, std::string_view suffix) {
  return create(temp_name(purpose, suffix));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), owned_(other.owned_), slot_(other.slot_) {
  other.owned_ = false;
  other.slot_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    owned_ = other.owned_;
    slot_ = other.slot_;
    other.owned_ = false;
    other.slot_ = -1;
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
  let_go_temp_path(std::exchange(slot_, -1));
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
  let_go_temp_path(std::exchange(slot_, -1));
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

std::expected<ReplacementFile, std::string> ReplacementFile::create(const std::filesystem::path& target) {
  if (!target.is_absolute()) return std::unexpected(std::string("path is not absolute"));
  std::filesystem::path replaced = target;
  std::optional<unsigned> kept_mode;
  struct stat info {};
  // stat, not open: it never waits on a FIFO, and it follows a link to its file.
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
    kept_mode = static_cast<unsigned>(info.st_mode & 0777);
    struct stat link {};
    if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::error_code ec;
      auto resolved = std::filesystem::canonical(target, ec);
      if (ec) return std::unexpected(ec.message());
      replaced = std::move(resolved);
    }
  }
  // The target's extension, when it is a plausible one, so ffmpeg can choose its format.
  std::string extension = replaced.extension().string();
  if (extension.size() > 16) extension.clear();
  std::random_device random;
  const std::uint64_t nonce = (static_cast<std::uint64_t>(random()) << 32) | random();
  auto temp_path = replaced.parent_path() / fmt::format(".tallowmere-{}-{:016x}{}", ::getpid(), nonce, extension);
  // A file replacing another starts private and takes the old permissions at the end;
  // a new one is created as a plain create would make it.
  auto temp = TempFile::create(std::move(temp_path), kept_mode ? 0600 : 0666);
  if (!temp) return std::unexpected(temp.error());
  return ReplacementFile(std::move(*temp), std::move(replaced), kept_mode);
}

std::expected<void, std::string> ReplacementFile::commit() {
  const int fd = temp_.fd();
  if (fd < 0) return std::unexpected(std::string("file is closed"));
  // A full disk may only show here (delayed allocation, network file systems).
  if (::fsync(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (kept_mode_ && ::fchmod(fd, static_cast<mode_t>(*kept_mode_)) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (auto closed = temp_.close(); !closed) return std::unexpected(closed.error());
  if (::rename(temp_.path().c_str(), target_.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  temp_.release();
  // The rename itself on the disk; the new content is complete either way.
  UniqueFd folder(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.get());
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto file = ReplacementFile::create(target);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(bytes); !written) return std::unexpected(written.error());
  return file->commit();
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return bytes > 0 && bytes % kMiB == 0 ? fmt::format("{} MB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buffer[65536];
  while (true) {
    auto n = read_fd(fd.get(), buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

namespace {

std::string too_large_text(std::uint64_t max_bytes) { return "larger than " + size_text(max_bytes); }

}  // namespace

std::expected<OpenedFile, std::string> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.fd) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
  file.size = static_cast<std::uint64_t>(info.st_size);
  if (file.size > max_bytes) return std::unexpected(too_large_text(max_bytes));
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

std::expected<std::size_t, std::string> read_fd_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = open_regular_file(path, max_bytes);
  if (!file) return std::unexpected(file.error());
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size));
  char buffer[65536];
  while (true) {
    auto n = read_fd(file->fd.get(), buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + *n > max_bytes) return std::unexpected(too_large_text(max_bytes));
    out.append(buffer, *n);
  }
  return out;
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace common::files
