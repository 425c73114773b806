// Subtitled video through ffmpeg, with every temporary file owned and removed here.
#include "subtitle/burn.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/media_formats.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace subtitle {

namespace json = common::json;
using common::files::TempFile;
using common::strings::ascii_lower;
using records::Segment;
using records::Session;
using Kind = SubtitleError::Kind;

namespace {

SubtitleError error(Kind kind, std::string detail = {}) { return SubtitleError{kind, std::move(detail)}; }

// The text after the last dot of the name; none without a dot, or when the only dot
// is the first character (".mp4" is a hidden file, not an extension).
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!common::utf8::is_valid(extension)) return std::nullopt;
  return ascii_lower(extension);
}

// The accepted video's extension in small letters.
std::expected<std::string, SubtitleError> video_extension(const std::filesystem::path& name) {
  static constexpr std::array<std::string_view, 4> kAccepted{"mp4", "mov", "mkv", "webm"};
  auto extension = extension_of(name);
  if (!extension) return std::unexpected(error(Kind::UnsupportedVideoType));
  for (auto accepted : kAccepted) {
    if (*extension == accepted) return *extension;
  }
  return std::unexpected(error(Kind::UnsupportedVideoType));
}

std::filesystem::path burn_path(std::int64_t nonce, std::string_view tail) {
  return common::paths::temp_dir() / fmt::format("tallowmere-burn-{}{}", nonce, tail);
}

// The subtitles of one export in a file of our own: exclusive, never through a link,
// owner-only, removed when the owner goes.
std::expected<TempFile, SubtitleError> write_temp_subtitles(const std::vector<Segment>& segments, std::int64_t nonce) {
  auto file = TempFile::create(burn_path(nonce, ".srt"));
  if (!file) return std::unexpected(error(Kind::PrepareSubtitles, file.error()));
  if (auto written = file->write_all(segments_to_srt(segments)); !written) {
    return std::unexpected(error(Kind::WriteSubtitles, written.error()));
  }
  if (auto closed = file->close(); !closed) return std::unexpected(error(Kind::WriteSubtitles, closed.error()));
  return std::move(*file);
}

// The output is created by us first, so ffmpeg ("-y") only ever truncates our own file
// and never follows a link someone else put at that name.
std::expected<TempFile, SubtitleError> reserve_output(std::int64_t nonce) {
  auto file = TempFile::create(burn_path(nonce, "-output.mp4"));
  if (!file) return std::unexpected(error(Kind::PrepareOutput, file.error()));
  if (auto closed = file->close(); !closed) return std::unexpected(error(Kind::PrepareOutput, closed.error()));
  return std::move(*file);
}

// Read straight into the bytes handed on: a video is large, and one copy of it in
// memory is enough.
std::expected<std::vector<std::uint8_t>, SubtitleError> read_output(const std::filesystem::path& path) {
  auto file = common::files::open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return std::unexpected(error(Kind::ReadOutput, file.error()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size));
  auto filled = common::files::read_fd(file->fd.get(),
                                       std::span<char>(reinterpret_cast<char*>(bytes.data()), bytes.size()));
  if (!filled) return std::unexpected(error(Kind::ReadOutput, filled.error()));
  if (*filled != bytes.size()) return std::unexpected(error(Kind::ReadOutput, "the file ended early"));
  return bytes;
}

// The video a user named is read by ffmpeg only when it is a local file: an absolute
// path (anything else may be a URL or one of ffmpeg's protocols) that is not a FIFO or
// a device, which ffmpeg would wait on. A missing file is left to ffmpeg's own text.
std::expected<void, SubtitleError> local_video(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(error(Kind::OpenVideo, "not an absolute path to a local file"));
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return std::unexpected(error(Kind::OpenVideo, "not a regular file"));
  }
  return {};
}

// A path as ffmpeg's file protocol names it, so no part of it reads as another protocol.
std::string file_url(const std::filesystem::path& path) { return "file:" + path.string(); }

SubtitledVideoExport finished(const Session& session, BurnMode mode, std::vector<std::uint8_t> bytes) {
  return {fmt::format("tallowmere-{}-{}.mp4", session.id, mode.file_word()), "video/mp4", std::move(bytes)};
}

// A path as one value of the filter graph: escaped once for the filter's option list
// (":" separates options) and once for the graph description ("[],;" are syntax there).
std::string filter_path(std::string_view path) {
  auto escape = [](std::string_view text, std::string_view special) {
    std::string out;
    for (char c : text) {
      if (special.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  return escape(escape(common::utf8::sanitize(path), "\\':"), "\\'[],;");
}

}  // namespace

std::expected<BurnMode, SubtitleError> BurnMode::parse(std::string_view text) {
  if (text == "softsub" || text == "soft") return BurnMode(Soft);
  if (text == "hardsub" || text == "hard") return BurnMode(Hard);
  return std::unexpected(error(Kind::UnsupportedBurnMode));
}

std::string_view BurnMode::file_word() const { return value == Soft ? "softsub" : "hardsub"; }

void to_json(json::Json& out, const SubtitledVideoExport& exported) {
  out = json::Json::object();
  out["fileName"] = exported.file_name;
  out["mimeType"] = exported.mime_type;
  out["bytes"] = exported.bytes;
}

std::int64_t temp_nonce() { return common::time::unix_nanos(common::time::now()); }

std::vector<std::string> ffmpeg_arguments(BurnMode mode, const std::filesystem::path& input_path,
                                          const std::filesystem::path& subtitle_path,
                                          const std::filesystem::path& output_path) {
  // Every input is read through the file protocol alone, and as a format that reads only
  // that file: neither a path nor a playlist inside a file can make ffmpeg open a URL or
  // another local file.
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                "-protocol_whitelist", "file", "-format_whitelist",
                                common::media_formats::kSingleFileDemuxers, "-i", file_url(input_path)};
  if (mode == BurnMode::Soft) {
    // Mapped explicitly: left to itself ffmpeg keeps a subtitle track the input already
    // has instead of ours, and still succeeds.
    argv.insert(argv.end(), {"-protocol_whitelist", "file", "-format_whitelist", "srt", "-i", file_url(subtitle_path),
                             "-map", "0:v:0", "-map",
                             "0:a:0?", "-map", "1:0", "-c", "copy", "-c:s", "mov_text"});
  } else {
    argv.insert(argv.end(), {"-vf", fmt::format("subtitles={}", filter_path(subtitle_path.string())), "-c:a", "copy"});
  }
  argv.push_back(file_url(output_path));
  return argv;
}

namespace {

// One run of ffmpeg; on success its standard error, which says why when the video came
// out incomplete all the same.
std::expected<std::string, SubtitleError> run_ffmpeg(BurnMode mode, const std::filesystem::path& input_path,
                                                     const std::filesystem::path& subtitle_path,
                                                     const std::filesystem::path& output_path) {
  auto output = common::process::run(ffmpeg_arguments(mode, input_path, subtitle_path, output_path));
  if (!output) {
    if (output.error().kind == common::process::SpawnErrorKind::NotFound) {
      return std::unexpected(error(Kind::FfmpegMissing));
    }
    return std::unexpected(error(Kind::FfmpegStart, output.error().message));
  }
  if (!output->status.success()) {
    if (auto refused = common::media_formats::refused_in(output->stderr_text)) {
      return std::unexpected(error(Kind::OpenVideo, common::media_formats::refusal(*refused)));
    }
    return std::unexpected(error(Kind::FfmpegFailed, common::process::failure_text(output->stderr_text, "")));
  }
  return std::move(output->stderr_text);
}

std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Whether the file is a whole MP4: top-level boxes that end exactly where the file ends,
// the movie box among them. ffmpeg exits with success even when writing that box, its
// trailer, failed (on a full disk, for one), leaving a video no player can open.
bool complete_mp4(const std::filesystem::path& path) {
  auto file = common::files::open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return false;
  const std::uint64_t size = file->size;
  bool movie = false;
  for (std::uint64_t at = 0; at < size;) {
    std::array<unsigned char, 16> header{};
    auto got = common::files::read_fd_at(file->fd.get(), at,
                                         std::span(reinterpret_cast<char*>(header.data()), header.size()));
    if (!got || *got < 8) return false;
    std::uint64_t box = big_endian(header.data(), 4);
    std::uint64_t header_size = 8;
    if (box == 1) {  // the size follows as 64 bits
      if (*got < 16) return false;
      box = big_endian(header.data() + 8, 8);
      header_size = 16;
    } else if (box == 0) {  // to the end of the file
      box = size - at;
    }
    if (box < header_size || box > size - at) return false;
    if (std::memcmp(header.data() + 4, "moov", 4) == 0) movie = true;
    at += box;
  }
  return movie;
}

// ffmpeg's run and the check that what it wrote is a whole video.
std::expected<void, SubtitleError> make_video(BurnMode mode, const std::filesystem::path& input_path,
                                              const std::filesystem::path& subtitle_path,
                                              const std::filesystem::path& output_path) {
  auto ran = run_ffmpeg(mode, input_path, subtitle_path, output_path);
  if (!ran) return std::unexpected(ran.error());
  if (!complete_mp4(output_path)) {
    return std::unexpected(
        error(Kind::FfmpegFailed, common::process::failure_text(*ran, "the video it wrote is incomplete")));
  }
  return {};
}

}  // namespace

std::expected<void, SubtitleError> run_ffmpeg_subtitle_export(BurnMode mode, const std::filesystem::path& input_path,
                                                              const std::filesystem::path& subtitle_path,
                                                              const std::filesystem::path& output_path) {
  auto ran = run_ffmpeg(mode, input_path, subtitle_path, output_path);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<SubtitledVideoExport, SubtitleError> burn_subtitles(const Session& session,
                                                                  const std::vector<Segment>& segments,
                                                                  std::string_view file_name,
                                                                  std::span<const std::uint8_t> video_bytes,
                                                                  std::string_view mode_text) {
  if (video_bytes.empty()) return std::unexpected(error(Kind::EmptyVideo));
  auto mode = BurnMode::parse(mode_text);
  if (!mode) return std::unexpected(mode.error());
  auto extension = video_extension(std::filesystem::path(file_name));
  if (!extension) return std::unexpected(extension.error());

  std::int64_t nonce = temp_nonce();
  auto input = TempFile::create(burn_path(nonce, "." + *extension));
  if (!input) return std::unexpected(error(Kind::PrepareVideo, input.error()));
  auto written = input->write_all(
      std::string_view(reinterpret_cast<const char*>(video_bytes.data()), video_bytes.size()));
  if (written) written = input->close();
  if (!written) return std::unexpected(error(Kind::WriteVideo, written.error()));

  auto subtitles = write_temp_subtitles(segments, nonce);
  if (!subtitles) return std::unexpected(subtitles.error());
  auto output = reserve_output(nonce);
  if (!output) return std::unexpected(output.error());
  if (auto ran = make_video(*mode, input->path(), subtitles->path(), output->path()); !ran) {
    return std::unexpected(ran.error());
  }
  auto bytes = read_output(output->path());
  if (!bytes) return std::unexpected(bytes.error());
  return finished(session, *mode, std::move(*bytes));
}

std::expected<SubtitledVideoExport, SubtitleError> burn_subtitles_from_path(const Session& session,
                                                                            const std::vector<Segment>& segments,
                                                                            const std::filesystem::path& input_path,
                                                                            std::string_view mode_text) {
  auto mode = BurnMode::parse(mode_text);
  if (!mode) return std::unexpected(mode.error());
  if (auto extension = video_extension(input_path); !extension) return std::unexpected(extension.error());
  if (auto local = local_video(input_path); !local) return std::unexpected(local.error());

  std::int64_t nonce = temp_nonce();
  auto subtitles = write_temp_subtitles(segments, nonce);
  if (!subtitles) return std::unexpected(subtitles.error());
  auto output = reserve_output(nonce);
  if (!output) return std::unexpected(output.error());
  if (auto ran = make_video(*mode, input_path, subtitles->path(), output->path()); !ran) {
    return std::unexpected(ran.error());
  }
  auto bytes = read_output(output->path());
  if (!bytes) return std::unexpected(bytes.error());
  return finished(session, *mode, std::move(*bytes));
}

std::expected<void, SubtitleError> burn_subtitles_from_path_to_path(const std::vector<Segment>& segments,
                                                                    const std::filesystem::path& input_path,
                                                                    const std::filesystem::path& output_path,
                                                                    std::string_view mode_text) {
  auto mode = BurnMode::parse(mode_text);
  if (!mode) return std::unexpected(mode.error());
  if (auto extension = video_extension(input_path); !extension) return std::unexpected(extension.error());
  if (extension_of(output_path) != "mp4") return std::unexpected(error(Kind::OutputNotMp4));
  // The input named as the output, under any spelling, is taken as a slip: the user's
  // video is not replaced by its subtitled copy.
  std::error_code same_error;
  if (std::filesystem::equivalent(input_path, output_path, same_error)) {
    return std::unexpected(error(Kind::OutputIsInput));
  }
  if (auto local = local_video(input_path); !local) return std::unexpected(local.error());

  // ffmpeg writes a file of ours beside the output, which takes the output's place only
  // once complete: a full disk or a failed run leaves an existing video as it was.
  auto output = common::files::ReplacementFile::create(output_path);
  if (!output) return std::unexpected(error(Kind::WriteOutput, output.error()));
  auto subtitles = write_temp_subtitles(segments, temp_nonce());
  if (!subtitles) return std::unexpected(subtitles.error());
  if (auto ran = make_video(*mode, input_path, subtitles->path(), output->path()); !ran) {
    return std::unexpected(ran.error());
  }
  if (auto committed = output->commit(); !committed) return std::unexpected(error(Kind::WriteOutput, committed.error()));
  return {};
}

}  // namespace subtitle
