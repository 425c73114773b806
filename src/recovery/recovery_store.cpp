// Directory layout, meta file, the owner's hold on a folder, listing, taking and discarding
// of interrupted captures.
#include "recovery/recovery_store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/raw_samples.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace recovery {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

constexpr const char* kTarget = "tallowmere_lib::recovery";
constexpr std::uint64_t kMinimumSamples = audio::contract::kSampleRate;  // one second

bool is_active(const fs::path& directory, const std::optional<fs::path>& active_dir) {
  if (!active_dir) return false;
  std::error_code ec;
  if (fs::equivalent(directory, *active_dir, ec)) return true;
  return directory.lexically_normal() == active_dir->lexically_normal();
}

// Names of folders on their way in or out: hidden, so neither listed nor reachable
// by an id, and unique to this process.
constexpr std::string_view kBuildingPrefix = ".new-";
constexpr std::string_view kRemovingPrefix = ".gone-";

fs::path hidden_sibling(const fs::path& directory, std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  return directory.parent_path() /
         fmt::format("{}{}-{}-{}", prefix, directory.filename().string(), ::getpid(), counter++);
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Moves `from` to `to` unless `to` exists; where the file system cannot refuse to
// replace, the check is made just before a plain rename.
std::error_code rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

void log_unexamined(const fs::path& directory, const std::string& why) {
  common::log::warn(kTarget, "leaving recovery folder {} alone: its lock cannot be examined: {}", directory.string(), why);
}

// A hidden folder left by a process that died while creating or removing a capture
// folder: a removal's leftover goes once its lock is free (or when it has no lock
// file), a creation's once its lock file exists and is free (before that, its creator
// may be about to take it).
void remove_leftover(const fs::path& directory, std::string_view name) {
  const bool removing = name.starts_with(kRemovingPrefix);
  if (!removing && !name.starts_with(kBuildingPrefix)) return;
  auto lock = common::FileLock::try_lock(directory / kOwnerLockFile, common::FileLock::Open::Existing);
  if (!lock) {
    if (lock.error().kind == common::LockFailure::Kind::Failed) return log_unexamined(directory, lock.error().text);
    if (lock.error().kind == common::LockFailure::Kind::Busy || !removing) return;
  }
  std::error_code ec;
  fs::remove_all(directory, ec);
}

// The samples in a raw sample file by its size; 0 when it cannot be measured.
std::uint64_t samples_in(const fs::path& path) {
  std::error_code ec;
  const auto bytes = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(bytes / 4);
}

// What a take or discard answers for a folder it cannot claim.
std::string refusal(const common::LockFailure& failure, const fs::path& directory) {
  if (failure.kind == common::LockFailure::Kind::Failed) {
    log_unexamined(directory, failure.text);
    return fmt::format(fmt::runtime(kLockUnknown), failure.text);
  }
  return kStillRecording;
}

}  // namespace

std::expected<Claim, common::LockFailure> claim_folder(const fs::path& directory) {
  using common::LockFailure;
  // Creating the lock file where it is missing gives a folder of an older version one;
  // a folder that is gone (renamed away by a removal) makes the open fail instead.
  auto lock = common::FileLock::try_lock(directory / kOwnerLockFile, common::FileLock::Open::CreateIfMissing);
  if (!lock) {
    if (lock.error().kind == LockFailure::Kind::Busy) return std::unexpected(lock.error());
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) return std::unexpected(LockFailure{LockFailure::Kind::Missing, {}});
    // Nobody can tell whether an owner holds it: it may be a recording in progress.
    return std::unexpected(LockFailure{LockFailure::Kind::Failed, lock.error().text});
  }
  // The previous holder removed the folder while we waited for its lock.
  if (lock->unlinked()) return std::unexpected(LockFailure{LockFailure::Kind::Missing, {}});
  return Claim(directory, std::move(*lock));
}

std::expected<void, std::string> Claim::remove() {
  if (path_.empty()) return {};
  // Out of reach by its id first: a process that opened the lock file before finds
  // it unlinked once we let go, and one that comes later finds no folder.
  fs::path doomed = hidden_sibling(path_, kRemovingPrefix);
  if (rename_without_replacing(path_, doomed)) doomed = path_;
  std::error_code ec;
  fs::remove_all(doomed, ec);
  release();
  if (ec) return std::unexpected(ec.message());
  return {};
}

void Claim::release() {
  lock_.release();
  path_.clear();
}

void to_json(json::Json& out, const RecoveryMeta& meta) {
  out = json::Json::object();
  out["createdAt"] = meta.created_at;
  out["micStartedAt"] = meta.mic_started_at;
  out["systemStartedAt"] = json::from_optional(meta.system_started_at);
}

std::expected<RecoveryMeta, std::string> read_json(const json::Json& value, std::type_identity<RecoveryMeta>) {
  auto reader = json::RecordReader::open(value, "struct RecoveryMeta", {"createdAt", "micStartedAt", "systemStartedAt"});
  if (!reader) return std::unexpected(reader.error());
  auto created = reader->required<std::string>("createdAt");
  if (!created) return std::unexpected(created.error());
  auto mic = reader->required<std::string>("micStartedAt");
  if (!mic) return std::unexpected(mic.error());
  auto system = reader->optional<std::string>("systemStartedAt");
  if (!system) return std::unexpected(system.error());
  return RecoveryMeta{std::move(*created), std::move(*mic), std::move(*system)};
}

void to_json(json::Json& out, const RecoverableCapture& capture) {
  out = json::Json::object();
  out["id"] = capture.id;
  out["micStartedAt"] = capture.mic_started_at;
  out["hasSystemAudio"] = capture.has_system_audio;
  out["durationMs"] = capture.duration_ms;
}

fs::path recovery_root() { return common::paths::product_dir() / "recovery"; }

std::expected<fs::path, std::string> session_dir(std::string_view id) {
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("invalid recovery id"));
  }
  return recovery_root() / fs::path(std::string(id));
}

std::expected<void, std::string> write_meta(const fs::path& directory, const RecoveryMeta& meta) {
  std::string text;
  try {
    json::Json value;
    to_json(value, meta);
    text = json::dump_pretty(value);
  } catch (const std::exception& error) {
    return std::unexpected(std::string("could not serialize recovery meta: ") + error.what());
  }
  // Through a temporary file and a rename: a crash mid-write leaves the old meta.
  auto written = common::files::write_atomically(directory / kMetaFile, text);
  if (!written) return std::unexpected("could not write recovery meta: " + written.error());
  return {};
}

std::expected<RecoveryMeta, std::string> read_meta(const fs::path& directory) {
  auto text = common::files::read_all(directory / kMetaFile);
  if (!text) return std::unexpected("could not read recovery meta: " + text.error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected("invalid recovery meta: " + value.error());
  auto meta = json::decode<RecoveryMeta>(*value);
  if (!meta) return std::unexpected("invalid recovery meta: " + meta.error());
  return meta;
}

std::string session_id(common::time::TimePoint mic_started_at) {
  return std::to_string(common::time::unix_millis(mic_started_at));
}

std::expected<Claim, std::string> create_session(common::time::TimePoint mic_started_at) {
  const fs::path directory = recovery_root() / session_id(mic_started_at);
  std::error_code ec;
  fs::create_directories(directory.parent_path(), ec);
  if (ec) return std::unexpected("could not create recovery dir: " + ec.message());
  // Built under a hidden name, locked and given its meta file there, and only then
  // renamed to its id: a listing never meets it unlocked or without its meta file.
  const fs::path building = hidden_sibling(directory, kBuildingPrefix);
  fs::create_directory(building, ec);
  if (ec) return std::unexpected("could not create recovery dir: " + ec.message());
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    std::error_code ignored;
    fs::remove_all(building, ignored);
    return std::unexpected(std::move(text));
  };
  auto lock = common::FileLock::try_lock(building / kOwnerLockFile, common::FileLock::Open::CreateIfMissing);
  if (!lock) {
    // The recording goes on unguarded: other processes cannot examine the lock either,
    // so they leave the folder alone as a held one, also once we are gone.
    common::log::warn(kTarget, "recovery folder cannot be locked: {}", lock.error().text);
  }
  RecoveryMeta meta{common::time::format_rfc3339(common::time::now()), common::time::format_rfc3339(mic_started_at),
                    std::nullopt};
  auto written = write_meta(building, meta);
  if (!written) return fail(written.error());
  if (auto moved = rename_without_replacing(building, directory)) {
    return fail("could not create recovery dir: " + moved.message());
  }
  return Claim(directory, lock ? std::move(*lock) : common::FileLock());
}

void set_system_started_at(const fs::path& directory, common::time::TimePoint time) {
  auto meta = read_meta(directory);
  if (!meta) return;
  meta->system_started_at = common::time::format_rfc3339(time);
  auto written = write_meta(directory, *meta);
  if (!written) common::log::warn(kTarget, "could not update recovery meta: {}", written.error());
}

std::expected<audio::contract::AudioInput, std::string> read_f32(const fs::path& path) {
  auto bytes = common::files::read_all(path);
  if (!bytes) return std::unexpected("could not read recording: " + bytes.error());
  if (bytes->size() < 4) return std::unexpected(std::string("recording is empty"));
  auto audio = audio::contract::AudioInput::from_16khz_mono(audio::raw_samples::decode(*bytes));
  if (!audio) return std::unexpected(std::string("recording is empty"));
  return std::move(*audio);
}

bool holds_audio(const fs::path& directory) {
  return samples_in(directory / kMicFile) >= kMinimumSamples || samples_in(directory / kSystemFile) >= kMinimumSamples;
}

std::vector<RecoverableCapture> list_recoverable(const std::optional<fs::path>& active_dir) {
  std::vector<RecoverableCapture> out;
  std::error_code ec;
  fs::directory_iterator entries(recovery_root(), ec);
  if (ec) return out;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path directory = it->path();
    const std::string name = directory.filename().string();
    if (name.starts_with('.')) {
      remove_leftover(directory, name);
      continue;
    }
    if (is_active(directory, active_dir)) continue;
    auto meta = read_meta(directory);
    if (!meta) continue;
    // Held: a recording still being made, or a job transcribing it.
    auto held = claim_folder(directory);
    if (!held) {
      if (held.error().kind == common::LockFailure::Kind::Failed) log_unexamined(directory, held.error().text);
      continue;
    }
    if (!holds_audio(directory)) {
      (void)held->remove();
      continue;
    }
    std::error_code system_error;
    const bool has_system = fs::exists(directory / kSystemFile, system_error) && !system_error;
    const auto samples = std::max(samples_in(directory / kMicFile), samples_in(directory / kSystemFile));
    out.push_back({name, meta->mic_started_at, has_system, samples * 1000 / audio::contract::kSampleRate});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::expected<RecoveredCapture, std::string> take(std::string_view id, const std::optional<fs::path>& active_dir) {
  auto directory = session_dir(id);
  if (!directory) return std::unexpected(directory.error());
  if (is_active(*directory, active_dir)) return std::unexpected(std::string(kStillRecording));
  auto held = claim_folder(*directory);
  if (!held && held.error().kind != common::LockFailure::Kind::Missing) {
    return std::unexpected(refusal(held.error(), *directory));
  }
  auto meta = read_meta(*directory);
  if (!meta) return std::unexpected(meta.error());
  // Missing a moment ago and there now: a recording that has just started.
  if (!held) return std::unexpected(std::string(kStillRecording));
  auto mic = read_f32(*directory / kMicFile);
  auto mic_started = common::time::parse_rfc3339(meta->mic_started_at);
  if (!mic_started) return std::unexpected("invalid recovery timestamp: " + mic_started.error());

  RecoveredCapture capture{std::nullopt, std::nullopt, std::move(*held)};
  if (mic) capture.mic = RecoveredTrack{std::move(*mic), *mic_started};
  auto system = read_f32(*directory / kSystemFile);
  if (system) {
    if (meta->system_started_at) {
      auto system_started = common::time::parse_rfc3339(*meta->system_started_at);
      if (system_started) capture.system = RecoveredTrack{std::move(*system), *system_started};
    } else if (!capture.mic) {
      // Killed before the system recorder's start reached the meta file: it started
      // within moments of the capture, and its track is all there is.
      capture.system = RecoveredTrack{std::move(*system), *mic_started};
    }
  }
  // Nothing to recover: the microphone's reading says why (its file is the one every
  // capture with a folder has).
  if (!capture.mic && !capture.system) {
    capture.folder.release();
    return std::unexpected(mic.error());
  }
  return capture;
}

std::expected<void, std::string> discard(std::string_view id, const std::optional<fs::path>& active_dir) {
  auto directory = session_dir(id);
  if (!directory) return std::unexpected(directory.error());
  if (is_active(*directory, active_dir)) return std::unexpected(std::string(kStillRecording));
  auto held = claim_folder(*directory);
  if (!held) {
    if (held.error().kind != common::LockFailure::Kind::Missing) return std::unexpected(refusal(held.error(), *directory));
    // A capture that is not there was not discarded, and the page is told so.
    return std::unexpected("could not discard recording: " +
                           std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  if (auto removed = held->remove(); !removed) return std::unexpected("could not discard recording: " + removed.error());
  return {};
}

}  // namespace recovery
