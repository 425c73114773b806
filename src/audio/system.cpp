// The system-audio program's client, over the shared child-process runner.
#include "audio/system.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/raw_samples.hpp"
#include "common/companion.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/strings.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace audio::system {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using contract::AudioInput;
using contract::CaptureError;

// Drives an external recorder program through files, a pipe and its exit status. start_to prepares
// the stop, output and start files and spawns the child; stop() writes to the stop file, waits,
// and decodes the output file even when the program failed. While a recording runs, its level and
// start time are read from those same files, so they must be asked for before stop() forgets the
// paths. The one-shot queries instead run the program to its end and decode the JSON on its
// standard output.
constexpr std::string_view kHelperFailed = "System audio helper failed.";
constexpr auto kStopPollInterval = std::chrono::milliseconds(100);
constexpr std::int64_t kStaleSeconds = 600;
// 12,800 bytes are 3,200 four-byte floats, which last 0.2 s at 16 kHz.
constexpr std::size_t kLevelWindowBytes = 12'800;  // 0.2 s of samples

using common::strings::trim_ascii;

// Opens (creating when missing) the file the program appends to, refusing a link or
// a file someone else owns: the name may lie in the shared temporary folder.
// True when this call created it.
std::expected<bool, std::string> prepare_output(const fs::path& output) {
  bool created = true;
  // O_EXCL makes this open fail with EEXIST on a name that is already taken, a link included, so
  // success proves that this call made the file. start_to relies on that answer when it decides
  // whether a failed start may delete the output.
  common::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    created = false;
    // Without O_CREAT and O_TRUNC this only opens what exists and leaves its contents alone;
    // O_NOFOLLOW makes it fail when the last path component is a link.
    fd.reset(::open(output.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return std::unexpected(fmt::format("{}: {}", output.string(), std::strerror(errno)));
  struct stat info {};
  // The checks use the open descriptor rather than the path, so they describe the very file that
  // was opened even if the name is replaced in the meantime.
  bool ours = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  fd.reset();
  if (!ours) return std::unexpected(fmt::format("{}: not a file of ours", output.string()));
  return created;
}

// The start file, made ours before the program writes into it (see prepare_output).
std::expected<void, std::string> prepare_start_file(const fs::path& path) {
  struct stat info {};
  // A leftover start file would hold the time of an earlier recording and block the exclusive
  // creation below. lstat and unlink act on a link itself, never on its target.
  if (::lstat(path.c_str(), &info) == 0) ::unlink(path.c_str());
  auto file = common::files::TempFile::create(path);
  if (!file) return std::unexpected(fmt::format("{}: {}", path.string(), file.error()));
  // Removed by stop(), not when this owner goes: a crash must leave it for recovery.
  file->release();
  return {};
}

// An empty path, a missing file and a failed removal all pass silently, so clean-up cannot replace
// the error or audio that the caller is about to return.
void remove_quietly(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

std::expected<fs::path, std::string> resolve(const std::optional<fs::path>& program) {
  if (program) return *program;
  return helper_path();
}

// An error here means that the program could not be run. A program that ran and failed still
// yields an Output, so callers must check its status themselves.
std::expected<common::process::Output, std::string> run_helper(const fs::path& program,
                                                               std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program.string());
  auto output = common::process::run(arguments);
  if (!output) return std::unexpected(fmt::format("failed to run system audio helper: {}", output.error().message));
  return std::move(*output);
}

template <class T>
std::expected<T, std::string> query(const fs::path& program, std::vector<std::string> arguments) {
  auto output = run_helper(program, std::move(arguments));
  if (!output) return std::unexpected(output.error());
  // The exit status is checked before standard output is parsed, so a failed run reports the
  // program's own message instead of a JSON error about empty or partial output.
  if (!output->status.success()) return std::unexpected(helper_stderr(output->stderr_text));
  auto parsed = json::parse(output->stdout_text);
  if (!parsed) return std::unexpected(fmt::format("invalid system audio helper response: {}", parsed.error()));
  auto decoded = json::decode<T>(*parsed);
  if (!decoded) return std::unexpected(fmt::format("invalid system audio helper response: {}", decoded.error()));
  return decoded;
}

// Keeps one-shot runs between 1 and 30 seconds: 0 becomes 1 and 45 becomes 30.
std::uint64_t clamp_seconds(std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 1, 30); }

}  // namespace

// ---------------------------------------------------------------------------
// Records

void to_json(json::Json& out, const SystemAudioStatus& status) {
  out = json::Json::object();
  out["available"] = status.available;
  out["status"] = status.status;
  out["reason"] = json::from_optional(status.reason);
}

// Reads the fields one after another and returns the first error; the record is built only once
// all three have succeeded, so no partly filled status gets out.
std::expected<SystemAudioStatus, std::string> read_json(const json::Json& value,
                                                        std::type_identity<SystemAudioStatus>) {
  auto reader = json::RecordReader::open(value, "struct SystemAudioStatus", {"available", "status", "reason"});
  if (!reader) return std::unexpected(reader.error());
  auto available = reader->required<bool>("available");
  if (!available) return std::unexpected(available.error());
  auto status = reader->required<std::string>("status");
  if (!status) return std::unexpected(status.error());
  auto reason = reader->optional<std::string>("reason");
  if (!reason) return std::unexpected(reason.error());
  return SystemAudioStatus{*available, std::move(*status), std::move(*reason)};
}

void to_json(json::Json& out, const SystemAudioProbeStats& stats) {
  out = json::Json::object();
  // These keys are spelled again in read_json below, both in its list of names and in its reads; a
  // renamed key has to change in all of those places.
  out["bufferCount"] = stats.buffer_count;
  out["firstPresentationSeconds"] = json::from_optional(stats.first_presentation_seconds);
  out["lastPresentationSeconds"] = json::from_optional(stats.last_presentation_seconds);
  out["observedDurationSeconds"] = json::from_optional(stats.observed_duration_seconds);
}

std::expected<SystemAudioProbeStats, std::string> read_json(const json::Json& value,
                                                            std::type_identity<SystemAudioProbeStats>) {
  auto reader = json::RecordReader::open(
      value, "struct SystemAudioProbeStats",
      {"bufferCount", "firstPresentationSeconds", "lastPresentationSeconds", "observedDurationSeconds"});
  if (!reader) return std::unexpected(reader.error());
  auto count = reader->required<std::uint64_t>("bufferCount");
  if (!count) return std::unexpected(count.error());
  SystemAudioProbeStats stats{*count, {}, {}, {}};
  // Each key is paired with a pointer to the member of `stats` that it fills. A further optional
  // number needs a pair here and its key in the list passed to open.
  for (auto [key, field] : {std::pair{"firstPresentationSeconds", &stats.first_presentation_seconds},
                            std::pair{"lastPresentationSeconds", &stats.last_presentation_seconds},
                            std::pair{"observedDurationSeconds", &stats.observed_duration_seconds}}) {
    auto read = reader->optional<double>(key);
    if (!read) return std::unexpected(read.error());
    *field = *read;
  }
  return stats;
}

// ---------------------------------------------------------------------------
// Finding the program

std::expected<fs::path, std::string> helper_path() {
  return common::companion::locate(common::companion::kSystemAudioProgram);
}

fs::path temp_recording_path() { return common::files::temp_name("system-audio-", ".f32"); }

// The time allowed for ending grows with the length of the recording. After 25 minutes, 1500 / 600
// gives 2, so the budget is 49 and stop() waits up to 5 s. An unknown length gives 29 (3 s), a
// negative one counts as 0, and from two hours on it stays at 149 (15 s).
std::uint32_t stop_poll_budget(std::optional<std::chrono::steady_clock::duration> elapsed) {
  if (!elapsed) return 29;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count();
  auto tens_of_minutes = std::min<std::int64_t>(std::max<std::int64_t>(seconds, 0) / 600, 12);
  return static_cast<std::uint32_t>(29 + 10 * tens_of_minutes);
}

// ---------------------------------------------------------------------------
// Failure texts

std::string helper_stderr(std::string_view bytes) {
  // The bytes may be in any encoding, so they are made valid UTF-8 before trimming. The result is
  // copied into `text` within this statement, while the sanitized string still exists.
  std::string text(trim_ascii(common::utf8::sanitize(bytes)));
  if (text.empty()) return std::string(kHelperFailed);
  return text;
}

// Call this only after the program has ended: reading stops at the first moment the pipe is empty,
// so text from a live program could be cut short. The pipe is closed on return.
std::string child_stderr(common::process::Child& process) {
  common::UniqueFd owned = process.take_stderr();
  if (!owned) return std::string(kHelperFailed);
  const int fd = owned.get();
  // The program has ended, so what it wrote is in the pipe already; a grandchild
  // that kept the pipe open must not keep us waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string bytes;
  char buffer[4096];
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) and EAGAIN both mean that everything available has been read. Any other
    // error discards the bytes collected so far and gives the fixed text.
    failed = n < 0 && errno != EAGAIN;
    break;
  }
  owned.reset();
  if (failed) return std::string(kHelperFailed);
  return helper_stderr(bytes);
}

// ---------------------------------------------------------------------------
// Reading recordings

std::expected<AudioInput, CaptureError> read_f32_audio_file(const fs::path& path) {
  auto bytes = common::files::read_all(path);
  if (!bytes) return std::unexpected(CaptureError::failed(fmt::format("failed to read audio file: {}", bytes.error())));
  // Fewer than 4 bytes cannot hold one float. The output file exists before the program writes to
  // it, so a program that recorded nothing ends up here rather than at a missing file.
  if (bytes->size() < 4) return std::unexpected(CaptureError::failed("system audio recording produced no samples"));
  // A size that is not a multiple of 4 can result when the program is killed in the middle of a
  // write. It only causes a warning, so the whole samples before it are still used.
  if (bytes->size() % 4 != 0) {
    common::log::warn(kLogTarget, "system audio recording has a torn trailing sample; truncating");
  }
  return AudioInput::from_16khz_mono(raw_samples::decode(*bytes));
}

// ---------------------------------------------------------------------------
// Continuous recording

std::expected<void, CaptureError> SystemAudioCapture::start() { return start_to(temp_recording_path()); }

// Everything that can fail comes before the members are set, so a failed start leaves the object
// as it was and start_to can be called again.
std::expected<void, CaptureError> SystemAudioCapture::start_to(const fs::path& output) {
  // A program that has ended by itself still counts as active until stop() is called, because its
  // recording has yet to be collected.
  if (child_) return std::unexpected(CaptureError::failed("system audio capture is already active"));
  auto stop_path = common::files::temp_name("system-audio-stop-");
  // The start file sits beside the output and differs only in extension: "a.f32" gives "a.start".
  auto start_path = fs::path(output).replace_extension("start");

  auto program = resolve(program_);
  if (!program) return std::unexpected(CaptureError::failed(program.error()));

  auto start_failed = [](const std::string& why) {
    return std::unexpected(CaptureError::failed(fmt::format("failed to start system audio helper: {}", why)));
  };
  // This local owner removes the stop file on each early return below, which is why `undo` does
  // not mention it.
  auto stop_file = common::files::TempFile::create(stop_path);
  if (!stop_file) return start_failed(fmt::format("{}: {}", stop_path.string(), stop_file.error()));
  auto created_output = prepare_output(output);
  if (!created_output) return start_failed(created_output.error());
  auto undo = [&] {
    std::error_code ec;
    // An output that existed before this call is left in place, since it may hold an earlier
    // recording.
    if (*created_output) fs::remove(output, ec);
    fs::remove(start_path, ec);
  };
  if (auto prepared = prepare_start_file(start_path); !prepared) {
    // Only the output is rolled back here, as the start file could not be prepared.
    if (*created_output) remove_quietly(output);
    return start_failed(prepared.error());
  }

  common::process::SpawnOptions options;
  // Samples travel through the output file, so standard output is discarded. Standard error is
  // piped for child_stderr to read once the program has ended.
  options.stdout_mode = common::process::Stream::Null;
  options.stderr_mode = common::process::Stream::Pipe;
  auto child = common::process::Child::spawn({program->string(), "record", "--output", output.string(),
                                              "--stop-file", stop_path.string(), "--start-file", start_path.string()},
                                             options);
  if (!child) {
    undo();
    return start_failed(child.error().message);
  }

  output_path_ = output;
  stop_path_ = stop_path;
  start_path_ = start_path;
  // Moving the owner into the member keeps the stop file, and the descriptor that stop() writes
  // through, alive after this function returns.
  stop_file_ = std::move(*stop_file);
  child_ = std::move(*child);
  // A steady clock is used because stop() derives its waiting time from this value, and changes to
  // the system time must not stretch or shrink it.
  started_ = std::chrono::steady_clock::now();
  return {};
}

std::expected<AudioInput, CaptureError> SystemAudioCapture::stop() {
  if (!child_) return std::unexpected(CaptureError::not_active());
  // The child leaves the member first, so whichever way this function returns, is_recording() is
  // false and a new start is possible.
  common::process::Child child = std::move(*child_);
  child_.reset();
  if (!output_path_) {
    child.kill();
    child.wait();
    clear_files();
    return std::unexpected(CaptureError::failed("system audio output path is missing"));
  }

  std::optional<std::chrono::steady_clock::duration> elapsed;
  if (started_) elapsed = std::chrono::steady_clock::now() - *started_;
  const std::uint32_t budget = stop_poll_budget(elapsed);

  std::optional<std::string> program_error;
  auto ended = [&](const common::process::ExitStatus& status) {
    // A bad exit status is only noted, not returned, because the output file may still hold usable
    // audio.
    if (!status.success()) program_error = child_stderr(child);
  };
  // A program that has already ended needs no stop request and no waiting; its status is taken at
  // once.
  if (auto status = child.try_wait()) {
    ended(*status);
  } else {
    // The result of the write is ignored: if the request never arrives, the wait below runs out
    // and the program is killed.
    if (stop_file_) (void)stop_file_->write_all("stop");
    // The budget's polls and the one more always made: (budget + 1) x 100 ms.
    if (auto polled = child.wait_for(kStopPollInterval * (budget + 1))) {
      ended(*polled);
    } else {
      child.kill();
      // Waiting after the kill collects the process and ensures that it no longer writes to the
      // file read next.
      child.wait();
      program_error = "system audio helper did not stop in time";
    }
  }

  // The file has to be read before clear_files, which deletes it unless keep_output is set.
  auto audio = read_f32_audio_file(*output_path_);
  clear_files();
  if (!audio) {
    // With no audio, the program's message leads and the reading error follows in parentheses, as
    // the first usually explains the second. With audio, the program's failure is only logged
    // below and the partial recording is returned.
    if (program_error) {
      return std::unexpected(CaptureError::failed(fmt::format("{} ({})", *program_error, audio.error().detail)));
    }
    return std::unexpected(audio.error());
  }
  if (program_error) {
    common::log::warn(kLogTarget, "system audio helper ended abnormally ({}); salvaged partial recording",
                      *program_error);
  }
  return audio;
}

void SystemAudioCapture::clear_files() {
  // keep_output spares the file only; its path is forgotten below like the others, so the owner
  // must remember where the recording lies.
  if (!keep_output) remove_quietly(output_path_);
  remove_quietly(start_path_);
  stop_file_.reset();  // removes the stop file
  remove_quietly(stop_path_);
  // Once the paths are empty, current_level and actual_start_time return nothing until the next
  // start.
  output_path_.reset();
  stop_path_.reset();
  start_path_.reset();
  started_.reset();
}

// Opens the output file afresh on each call and looks only at its end, so the cost does not grow
// with the recording. An empty result means that the level could not be read, while 0 means
// silence or no complete sample yet.
std::optional<float> SystemAudioCapture::current_level() const {
  if (!output_path_) return std::nullopt;
  common::UniqueFd owned(::open(output_path_->c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned) return std::nullopt;
  const int fd = owned.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  auto length = static_cast<std::uint64_t>(info.st_size);
  if (length <= 3) return 0.0f;
  std::uint64_t offset = length > kLevelWindowBytes ? length - kLevelWindowBytes : 0;
  // Moves the start back to a whole sample, since decoding from the middle of a float would give
  // meaningless values. For a length of 20,003 the offset 7,203 becomes 7,200.
  offset -= offset % 4;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  // Reads to the end of the file rather than to `length`, so samples appended since fstat count
  // too.
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  float peak = 0.0f;
  for (float sample : raw_samples::decode(bytes)) {
    // NaN samples are left out of the peak. Infinite ones do count, and the clamp below turns them
    // into 1.
    if (std::isnan(sample)) continue;
    peak = std::max(peak, std::fabs(sample));
  }
  return std::clamp(peak, 0.0f, 1.0f);
}

// Checks without blocking and leaves child_ in place, so stop() must still be called to collect
// the audio and remove the files.
std::optional<std::string> SystemAudioCapture::runtime_error() {
  if (!child_) return std::nullopt;
  auto status = child_->try_wait();
  if (!status) return std::nullopt;
  // Even a successful exit is reported, because a continuous recording should end only when stop()
  // asks for it.
  if (status->success()) return "system audio helper exited before stop";
  return child_stderr(*child_);
}

// Gives nothing until the program has written its time: start_to creates the file empty, and an
// empty text is rejected below like a malformed one.
std::optional<common::time::TimePoint> SystemAudioCapture::actual_start_time() const {
  if (!start_path_) return std::nullopt;
  auto bytes = common::files::read_all(*start_path_);
  if (!bytes) return std::nullopt;
  std::string_view text = trim_ascii(*bytes);
  // Plain decimal notation only: no sign other than "-", no exponent, no "inf".
  if (text.empty() || text.find_first_not_of("-0123456789.") != std::string_view::npos) return std::nullopt;
  double seconds = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // The whole text must be consumed. "1-2" passes the character check above, but parsing stops
  // after the 1 and the value is refused.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return std::nullopt;
  // The file holds seconds with a fraction, and anything below a millisecond is cut off:
  // 1700000000.1234 becomes 1700000000123.
  double millis = std::trunc(seconds * 1000.0);
  // Nanoseconds since the epoch must fit in 64 bits.
  if (std::fabs(millis) >= 9.2e15) return std::nullopt;
  return common::time::from_unix_millis(static_cast<std::int64_t>(millis));
}

// ---------------------------------------------------------------------------
// One-shot queries

std::expected<SystemAudioStatus, std::string> system_audio_status() {
  auto program = helper_path();
  if (!program) return std::unexpected(program.error());
  return system_audio_status(*program);
}

std::expected<SystemAudioStatus, std::string> system_audio_status(const fs::path& program) {
  return query<SystemAudioStatus>(program, {"status"});
}

std::expected<SystemAudioProbeStats, std::string> probe_system_audio_capture(std::uint64_t seconds) {
  auto program = helper_path();
  if (!program) return std::unexpected(program.error());
  return probe_system_audio_capture(*program, seconds);
}

std::expected<SystemAudioProbeStats, std::string> probe_system_audio_capture(const fs::path& program,
                                                                             std::uint64_t seconds) {
  return query<SystemAudioProbeStats>(program, {"probe", "--seconds", std::to_string(clamp_seconds(seconds))});
}

std::expected<AudioInput, CaptureError> record_system_audio_for_duration(std::uint64_t seconds) {
  auto program = helper_path();
  if (!program) return std::unexpected(CaptureError::failed(program.error()));
  return record_system_audio_for_duration(*program, seconds);
}

std::expected<AudioInput, CaptureError> record_system_audio_for_duration(const fs::path& program,
                                                                         std::uint64_t seconds) {
  auto path = temp_recording_path();
  // Created exclusively here: the name is predictable and the folder shared.
  auto file = common::files::TempFile::create(path);
  if (!file) {
    return std::unexpected(
        CaptureError::failed(fmt::format("failed to run system audio helper: {}: {}", path.string(), file.error())));
  }
  (void)file->close();
  // This call blocks until the program ends by itself after the given seconds, so no stop file is
  // needed.
  auto output = run_helper(program, {"record", "--output", path.string(), "--seconds",
                                     std::to_string(clamp_seconds(seconds))});
  if (!output) return std::unexpected(CaptureError::failed(output.error()));
  // Unlike stop(), a failed run gives no partial audio, only the program's message.
  if (!output->status.success()) return std::unexpected(CaptureError::failed(helper_stderr(output->stderr_text)));
  return read_f32_audio_file(path);  // the file goes with its owner
}

// ---------------------------------------------------------------------------
// Start-up clean-up

void cleanup_stale_temp_files() { cleanup_stale_temp_files(common::paths::temp_dir(), common::time::now()); }

// Works through the folder as far as it can: an unreadable folder ends it quietly, and an entry
// that cannot be examined or removed is passed over.
void cleanup_stale_temp_files(const fs::path& folder, common::time::TimePoint now) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  // Only entries strictly older than this go. With `now` at 1000 s the limit is 400 s, so a file
  // changed at 400 s stays and one changed at 399 s is removed. A recording still being written
  // keeps a recent time and stays.
  const auto limit = now - std::chrono::seconds(kStaleSeconds);
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = common::utf8::sanitize(it->path().filename().string());
    if (!name.starts_with("tallowmere-system-audio-") && !name.starts_with("tallowmere-live-subtitles-stop-")) continue;
    struct stat info {};
    // lstat gives a link's own time rather than its target's, and an entry that vanished since it
    // was listed is skipped.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    auto modified = common::time::TimePoint(std::chrono::seconds(info.st_mtim.tv_sec) +
                                            std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    if (modified < limit) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace audio::system
