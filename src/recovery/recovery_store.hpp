// The crash-recovery store: one directory per microphone capture under
// "recovery", holding its meta file, the raw sample files of its recorders and the
// lock file by which its owner holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/contract.hpp"
#include "common/file_lock.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace recovery {

inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kMicFile = "mic.f32";
inline constexpr const char* kSystemFile = "system.f32";
inline constexpr const char* kOwnerLockFile = "owner.lock";

// What a take or a discard answers while another owner holds the folder.
inline constexpr const char* kStillRecording = "recording is still in progress";
// ... and when nobody can tell, its lock file being out of reach; "{}" says why.
inline constexpr const char* kLockUnknown = "recording may still be in progress: its lock cannot be examined ({})";

// A recovery folder held by its owner: the recorder that writes into it (a capture of
// this or another app instance, the command line's recorder), then the job that
// transcribes it. The owner holds an advisory lock on the folder's "owner.lock" for as
// long as it owns the folder; the kernel lets go of it when the owner dies, however it
// dies. While it is held, no process lists, takes or discards the folder; once it is
// free, the folder is an interrupted capture. A folder without a lock file (left by a
// version that did not lock) is free: it gets its lock file when first claimed. A lock
// file that cannot be opened or locked (another user's, no descriptors or locks left)
// tells nothing about its owner: such a folder counts as held.
class Claim {
 public:
  Claim() = default;
  Claim(Claim&& other) noexcept : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  Claim& operator=(Claim&& other) noexcept {
    if (this != &other) {
      path_ = std::exchange(other.path_, {});
      lock_ = std::move(other.lock_);
    }
    return *this;
  }

  // The folder; empty when the claim holds none.
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }

  // Deletes the folder with everything in it, then lets go. It is first renamed to a
  // hidden name, so a process that looks for it by its id from then on finds nothing.
  std::expected<void, std::string> remove();
  // Lets go and leaves the folder as it is, to be recovered.
  void release();

 private:
  friend std::expected<Claim, common::LockFailure> claim_folder(const std::filesystem::path& directory);
  friend std::expected<Claim, std::string> create_session(common::time::TimePoint mic_started_at);
  Claim(std::filesystem::path path, common::FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  // Not held only by the creator of a folder that could not be locked: it records
  // unguarded, and every other process leaves the folder alone, as a held one.
  common::FileLock lock_;
};

// Claims an existing folder without waiting: Busy while another owner holds it,
// Missing when the folder is not there (or was removed while we asked), Failed when its
// lock cannot be examined (then it may be held: leave it alone).
std::expected<Claim, common::LockFailure> claim_folder(const std::filesystem::path& directory);

// "meta.json": RFC 3339 texts as written.
struct RecoveryMeta {
  std::string created_at;
  std::string mic_started_at;
  std::optional<std::string> system_started_at;
};

// One entry of the listing, as the pages receive it. The duration is that of the
// longer track: a capture whose microphone heard nothing lasts as long as its system audio.
struct RecoverableCapture {
  std::string id;
  std::string mic_started_at;
  bool has_system_audio = false;
  std::uint64_t duration_ms = 0;
};

struct RecoveredTrack {
  audio::contract::AudioInput audio;
  common::time::TimePoint started_at;
};

// At least one of the two tracks is there.
struct RecoveredCapture {
  std::optional<RecoveredTrack> mic;
  std::optional<RecoveredTrack> system;
  // The folder, held from the take on: whoever transcribes the capture keeps it until
  // the session is stored, then removes it.
  Claim folder;
};

void to_json(common::json::Json& json, const RecoveryMeta& meta);
std::expected<RecoveryMeta, std::string> read_json(const common::json::Json& json, std::type_identity<RecoveryMeta>);
void to_json(common::json::Json& json, const RecoverableCapture& capture);

// The product folder's "recovery".
std::filesystem::path recovery_root();
// The directory of `id`; the id must be a non-empty run of digits ("invalid recovery id").
std::expected<std::filesystem::path, std::string> session_dir(std::string_view id);

// The id of the capture whose microphone started at `mic_started_at`: that start in
// Unix milliseconds.
std::string session_id(common::time::TimePoint mic_started_at);
// Creates the directory named by session_id, with its meta file, and returns it held
// by the caller. It appears under its name only once it is locked and has its meta
// file, so no listing can take it for an interrupted capture in between. A directory
// of that name that exists already (a capture that started in the same millisecond)
// is refused with "could not create recovery dir: File exists".
std::expected<Claim, std::string> create_session(common::time::TimePoint mic_started_at);
// Records the system recorder's start in the meta file; failures are logged only.
void set_system_started_at(const std::filesystem::path& directory, common::time::TimePoint time);

std::expected<void, std::string> write_meta(const std::filesystem::path& directory, const RecoveryMeta& meta);
std::expected<RecoveryMeta, std::string> read_meta(const std::filesystem::path& directory);
// A whole raw sample file as audio; "recording is empty" below one sample.
std::expected<audio::contract::AudioInput, std::string> read_f32(const std::filesystem::path& path);

// Whether the folder's microphone or system-audio file holds at least a second: what a
// capture must have to be kept.
bool holds_audio(const std::filesystem::path& directory);

// The interrupted captures, oldest first: the directories no owner holds. Of those,
// directories where neither the microphone's nor the system audio's file holds a
// second are deleted.
// `active_dir`, the directory of the capture recording right now, is neither listed
// nor touched. Hidden leftovers of a creation or removal whose process died go too.
std::vector<RecoverableCapture> list_recoverable(const std::optional<std::filesystem::path>& active_dir = {});

// Reads a capture without deleting it and hands it over held (`folder`): the holder
// removes it once the recovered audio is safely stored, so neither a refused job nor
// a failed one loses the recording. A folder another owner holds, and the active
// capture, are refused with "recording is still in progress". Either track may be
// missing; with neither, the take fails with what reading the microphone's gave.
std::expected<RecoveredCapture, std::string> take(std::string_view id,
                                                  const std::optional<std::filesystem::path>& active_dir = {});

// Deletes a capture with all its content; a held folder and the active capture are
// refused with "recording is still in progress".
std::expected<void, std::string> discard(std::string_view id,
                                         const std::optional<std::filesystem::path>& active_dir = {});

}  // namespace recovery
