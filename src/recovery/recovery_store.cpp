// Directory layout, meta file, listing, taking and discarding of interrupted captures.
#include "recovery/recovery_store.hpp"

#include <algorithm>
#include <system_error>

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

void remove_quietly(const fs::path& directory) {
  std::error_code ec;
  fs::remove_all(directory, ec);
}

}  // namespace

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

std::expected<fs::path, std::string> create_session(common::time::TimePoint mic_started_at) {
  const fs::path directory = recovery_root() / session_id(mic_started_at);
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected("could not create recovery dir: " + ec.message());
  RecoveryMeta meta{common::time::format_rfc3339(common::time::now()), common::time::format_rfc3339(mic_started_at),
                    std::nullopt};
  auto written = write_meta(directory, meta);
  if (!written) return std::unexpected(written.error());
  return directory;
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

std::vector<RecoverableCapture> list_recoverable(const std::optional<fs::path>& active_dir) {
  std::vector<RecoverableCapture> out;
  std::error_code ec;
  fs::directory_iterator entries(recovery_root(), ec);
  if (ec) return out;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path directory = it->path();
    if (is_active(directory, active_dir)) continue;
    auto meta = read_meta(directory);
    if (!meta) continue;
    std::error_code size_error;
    const auto bytes = fs::file_size(directory / kMicFile, size_error);
    if (size_error || bytes / 4 < kMinimumSamples) {
      remove_quietly(directory);
      continue;
    }
    std::error_code system_error;
    const bool has_system = fs::exists(directory / kSystemFile, system_error) && !system_error;
    out.push_back({directory.filename().string(), meta->mic_started_at, has_system,
                   static_cast<std::uint64_t>(bytes / 4 * 1000 / audio::contract::kSampleRate)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::expected<RecoveredCapture, std::string> take(std::string_view id, const std::optional<fs::path>& active_dir) {
  auto directory = session_dir(id);
  if (!directory) return std::unexpected(directory.error());
  if (is_active(*directory, active_dir)) return std::unexpected(std::string("recording is still in progress"));
  auto meta = read_meta(*directory);
  if (!meta) return std::unexpected(meta.error());
  auto mic = read_f32(*directory / kMicFile);
  if (!mic) return std::unexpected(mic.error());
  auto mic_started = common::time::parse_rfc3339(meta->mic_started_at);
  if (!mic_started) return std::unexpected("invalid recovery timestamp: " + mic_started.error());

  RecoveredCapture capture{{std::move(*mic), *mic_started}, std::nullopt};
  if (meta->system_started_at) {
    auto system_started = common::time::parse_rfc3339(*meta->system_started_at);
    auto system = read_f32(*directory / kSystemFile);
    if (system_started && system) capture.system = RecoveredTrack{std::move(*system), *system_started};
  }
  return capture;
}

void remove_taken(std::string_view id) {
  auto directory = session_dir(id);
  if (directory) remove_quietly(*directory);
}

std::expected<void, std::string> discard(std::string_view id, const std::optional<fs::path>& active_dir) {
  auto directory = session_dir(id);
  if (!directory) return std::unexpected(directory.error());
  if (is_active(*directory, active_dir)) return std::unexpected(std::string("recording is still in progress"));
  std::error_code ec;
  // remove_all counts a missing directory as nothing to do; a capture that is not
  // there was not discarded, and the page is told so.
  if (!fs::exists(fs::symlink_status(*directory, ec))) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected("could not discard recording: " + ec.message());
  }
  fs::remove_all(*directory, ec);
  if (ec) return std::unexpected("could not discard recording: " + ec.message());
  return {};
}

}  // namespace recovery
