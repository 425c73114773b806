// Temporary files and atomic replacement over POSIX descriptors.
#include "common/files.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <random>
#include <set>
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
// kSweeping: held, and its file is being removed by remove_held_temp_files; the owner
// lets go of it only once that is done, so the path is never rewritten meanwhile.
enum SlotState : int { kFree = 0, kWriting = 1, kCreating = 2, kHeld = 3, kSweeping = 4 };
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
  if (slot < 0) return;
  auto& state = g_temp_slots[static_cast<std::size_t>(slot)].state;
  while (state.load() == kSweeping) {
  }
  state.store(kFree);
}

// This process's record of held files, its path readable from a signal handler.
std::atomic<bool> g_record_open{false};
char g_record_path[kTempPathBytes] = {};

extern "C" void remove_temp_files_and_reraise(int number) {
  for (auto& slot : g_temp_slots) {
    // A file being made on another thread is waited for: the thread making it holds
    // these signals back, so it is never the one this handler interrupted.
    while (slot.state.load() == kCreating) {
    }
    const int state = slot.state.load();
    if (state == kHeld || state == kSweeping) ::unlink(slot.path);
  }
  // Nothing listed in the record is left.
  if (g_record_open.load()) ::unlink(g_record_path);
  struct sigaction original {};
  original.sa_handler = SIG_DFL;
  sigemptyset(&original.sa_mask);
  ::sigaction(number, &original, nullptr);
  ::raise(number);
}


// --- The record of held files ----------------------------------------------------

// A path on one line: "%" and line breaks written as %25, %0A and %0D.
std::string encode_line(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::string decode_line(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 2 < line.size()) {
      const auto code = line.substr(i + 1, 2);
      if (code == "25") { out += '%'; i += 2; continue; }
      if (code == "0A") { out += '\n'; i += 2; continue; }
      if (code == "0D") { out += '\r'; i += 2; continue; }
    }
    out += line[i];
  }
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The kernel's start time of a running process, in clock ticks since the machine
// started: with the id, it names one process for good. Nothing for a process that has
// ended, also one whose parent has not yet collected it (a zombie).
std::optional<std::uint64_t> start_ticks(long pid) {
  auto stat = read_all(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The name in brackets may hold spaces and brackets; the fields follow the last ")".
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  const char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Field 22, the start time; the state after ")" is field 3.
  int field = 2;
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    const auto end = std::min(rest.find(' ', at), rest.size());
    if (++field == 22) {
      std::uint64_t value = 0;
      const auto digits = rest.substr(at, end - at);
      if (digits.empty()) return std::nullopt;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

std::string boot_id() { return trimmed(read_all("/proc/sys/kernel/random/boot_id").value_or("")); }

struct Record {
  std::mutex mutex;
  std::filesystem::path folder;  // empty: nothing is recorded
  std::filesystem::path path;
  UniqueFd fd;
  bool unavailable = false;  // the record could not be made; not tried again
  std::multiset<std::string> held;
};

Record& record() {
  static Record* instance = new Record;  // outlives every TempFile, static ones too
  return *instance;
}

bool write_record_line(Record& r, const std::string& line) { return write_fd(r.fd.get(), line).has_value(); }

std::string record_header() { return "boot " + boot_id() + "\n"; }

// Opens this process's record on its first use. Called with the record's mutex held.
bool open_record(Record& r) {
  if (r.fd) return true;
  if (r.folder.empty() || r.unavailable) return false;
  const auto ticks = start_ticks(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(r.folder, ec);
  const auto path = r.folder / fmt::format("{}-{}.list", ::getpid(), ticks.value_or(0));
  if (!ticks || ec || path.native().size() >= kTempPathBytes) {
    r.unavailable = true;
    return false;
  }
  r.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!r.fd) {
    r.unavailable = true;
    return false;
  }
  r.path = path;
  std::memcpy(g_record_path, path.c_str(), path.native().size() + 1);
  g_record_open.store(true);
  (void)write_record_line(r, record_header());
  return true;
}

// Lists `path` before its file is made; false when nothing is recorded.
bool record_held(const std::filesystem::path& path) {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  if (!open_record(r)) return false;
  if (!write_record_line(r, "+" + encode_line(path.native()) + "\n")) return false;
  r.held.insert(path.native());
  return true;
}

void record_dropped(const std::filesystem::path& path) noexcept {
  try {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    if (!r.fd) return;
    (void)write_record_line(r, "-" + encode_line(path.native()) + "\n");
    if (auto it = r.held.find(path.native()); it != r.held.end()) r.held.erase(it);
    // Nothing held: the record starts again, so it never grows with the program's age.
    if (r.held.empty() && ::ftruncate(r.fd.get(), 0) == 0) (void)write_record_line(r, record_header());
  } catch (...) {
    // A line not struck off only makes the next run look for a file already gone.
  }
}

void remove_record_at_exit() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.fd) return;
  // A file still held at the end (its owner still busy on another thread) is left to
  // the next run, unless it is gone already (removed on a signal).
  for (const auto& path : r.held) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return;
  }
  g_record_open.store(false);
  ::unlink(r.path.c_str());
  r.fd.reset();
}

// A file a record lists, removed only when it is plainly one of ours.
bool remove_listed(const std::filesystem::path& path) {
  if (path.filename().string().find("tallowmere") == std::string::npos) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return ::unlink(path.c_str()) == 0;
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

void remove_held_temp_files() {
  for (auto& slot : g_temp_slots) {
    int expected = kHeld;
    if (!slot.state.compare_exchange_strong(expected, kSweeping)) continue;
    ::unlink(slot.path);
    slot.state.store(kHeld);
  }
}

void close_temp_file_record() { remove_record_at_exit(); }

void keep_record_of_temp_files(const std::filesystem::path& folder) {
  auto& r = record();
  {
    std::lock_guard lock(r.mutex);
    if (!r.folder.empty()) return;
    r.folder = folder;
  }
  static const bool registered = std::atexit(remove_record_at_exit) == 0;
  (void)registered;
}

std::size_t remove_temp_files_of_ended_runs(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  const std::string boot = boot_id();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    long pid = 0;
    unsigned long long ticks = 0;
    char tail = 0;
    if (name.size() < 8 || !name.ends_with(".list") ||
        std::sscanf(name.c_str(), "%ld-%llu.lis%c", &pid, &ticks, &tail) != 3 || tail != 't' || pid <= 0) {
      continue;
    }
    auto text = read_regular_file(entry.path(), 64u << 20);
    if (!text) continue;
    // A record whose header is not written yet belongs to a process just starting.
    std::string recorded_boot;
    if (text->starts_with("boot ")) recorded_boot = trimmed(text->substr(5, text->find('\n') - 5));
    const bool same_boot = recorded_boot.empty() || recorded_boot == boot;
    if (same_boot && start_ticks(pid) == ticks) {
      if (pid != ::getpid()) continue;  // that run is still going
      // Our own id and start time: this run's record once it keeps one; before that, the
      // record of the program this process ran until it restarted itself (exec).
      std::lock_guard lock(record().mutex);
      if (record().fd) continue;
    }
    std::set<std::string> held;
    std::size_t at = 0;
    while (at < text->size()) {
      const auto end = text->find('\n', at);
      if (end == std::string::npos) break;  // a torn last line: its file was never made
      const std::string_view line = std::string_view(*text).substr(at, end - at);
      if (line.starts_with('+')) held.insert(decode_line(line.substr(1)));
      if (line.starts_with('-')) held.erase(decode_line(line.substr(1)));
      at = end + 1;
    }
    for (const auto& path : held) {
      if (remove_listed(path)) ++removed;
    }
    ::unlink(entry.path().c_str());
  }
  return removed;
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
  // Listed before it exists: a kill at any moment after leaves nothing unlisted.
  const bool recorded = record_held(path);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  const int open_error = errno;
  settle_temp_path(slot, static_cast<bool>(fd));
  if (!fd && recorded) record_dropped(path);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!fd) return std::unexpected(std::string(std::strerror(open_error)));
  TempFile file(std::move(path), std::move(fd));
  file.slot_ = slot;
  file.recorded_ = recorded;
  return file;
}

std::expected<TempFile, std::string> TempFile::create_named(std::string_view purpose, std::string_view suffix) {
  return create(temp_name(purpose, suffix));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      owned_(other.owned_),
      slot_(other.slot_),
      recorded_(other.recorded_) {
  other.owned_ = false;
  other.slot_ = -1;
  other.recorded_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    reset();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    owned_ = other.owned_;
    slot_ = other.slot_;
    recorded_ = other.recorded_;
    other.owned_ = false;
    other.slot_ = -1;
    other.recorded_ = false;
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
  if (std::exchange(recorded_, false)) record_dropped(path_);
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
  if (std::exchange(recorded_, false)) record_dropped(path_);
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
