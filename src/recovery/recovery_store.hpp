// The crash-recovery store: one directory per microphone capture under
// "recovery", holding its meta file and the raw sample files of its recorders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/contract.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace recovery {

inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kMicFile = "mic.f32";
inline constexpr const char* kSystemFile = "system.f32";

// "meta.json": RFC 3339 texts as written.
struct RecoveryMeta {
  std::string created_at;
  std::string mic_started_at;
  std::optional<std::string> system_started_at;
};

// One entry of the listing, as the pages receive it.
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

struct RecoveredCapture {
  RecoveredTrack mic;
  std::optional<RecoveredTrack> system;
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
// Creates the directory named by session_id, with its meta file, and returns it.
std::expected<std::filesystem::path, std::string> create_session(common::time::TimePoint mic_started_at);
// Records the system recorder's start in the meta file; failures are logged only.
void set_system_started_at(const std::filesystem::path& directory, common::time::TimePoint time);

std::expected<void, std::string> write_meta(const std::filesystem::path& directory, const RecoveryMeta& meta);
std::expected<RecoveryMeta, std::string> read_meta(const std::filesystem::path& directory);
// A whole raw sample file as audio; "recording is empty" below one sample.
std::expected<audio::contract::AudioInput, std::string> read_f32(const std::filesystem::path& path);

// The interrupted captures, oldest first. Directories whose microphone file is
// missing or shorter than a second are deleted. `active_dir`, the directory of the
// capture recording right now, is neither listed nor touched.
std::vector<RecoverableCapture> list_recoverable(const std::optional<std::filesystem::path>& active_dir = {});

// Reads a capture without deleting it: the caller deletes it with `remove_taken`
// once the recovered audio is safely handed on (a job registered), so a refused
// job does not lose the recording. The active capture is refused.
std::expected<RecoveredCapture, std::string> take(std::string_view id,
                                                  const std::optional<std::filesystem::path>& active_dir = {});
// Deletes a taken capture's directory; errors are ignored.
void remove_taken(std::string_view id);

// Deletes a capture with all its content; the active capture is refused.
std::expected<void, std::string> discard(std::string_view id,
                                         const std::optional<std::filesystem::path>& active_dir = {});

}  // namespace recovery
