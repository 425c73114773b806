// Subtitled video: a session's cues added to a video by the outside program ffmpeg,
// as a selectable track ("soft") or drawn into the picture ("hard").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "records/session.hpp"
#include "subtitle/subtitle_file.hpp"

namespace subtitle {

struct BurnMode {
  enum Value { Soft, Hard };
  Value value = Soft;

  constexpr BurnMode(Value v) : value(v) {}
  // "softsub"/"soft" or "hardsub"/"hard", exactly.
  static std::expected<BurnMode, SubtitleError> parse(std::string_view text);
  // "softsub" or "hardsub", the word in file names.
  std::string_view file_word() const;
  bool operator==(const BurnMode&) const = default;
};

// A finished video; towards the pages `bytes` is a JSON array of numbers.
struct SubtitledVideoExport {
  std::string file_name;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

void to_json(common::json::Json& json, const SubtitledVideoExport& exported);

// Nanoseconds since the Unix epoch, naming the temporary files of one export.
std::int64_t temp_nonce();

// The video comes as uploaded bytes; only the extension of `file_name` matters.
std::expected<SubtitledVideoExport, SubtitleError> burn_subtitles(
    const records::Session& session, const std::vector<records::Segment>& segments,
    std::string_view file_name, std::span<const std::uint8_t> video_bytes, std::string_view mode);

// ffmpeg reads the video from `input_path` (an absolute path to a local file), which is
// never copied or changed.
std::expected<SubtitledVideoExport, SubtitleError> burn_subtitles_from_path(
    const records::Session& session, const std::vector<records::Segment>& segments,
    const std::filesystem::path& input_path, std::string_view mode);

// ffmpeg writes the result beside `output_path` (an absolute ".mp4"), which then takes
// its place: an existing file is replaced only by a complete video.
std::expected<void, SubtitleError> burn_subtitles_from_path_to_path(
    const std::vector<records::Segment>& segments, const std::filesystem::path& input_path,
    const std::filesystem::path& output_path, std::string_view mode);

// One run of ffmpeg; waits for it to end.
std::expected<void, SubtitleError> run_ffmpeg_subtitle_export(BurnMode mode, const std::filesystem::path& input_path,
                                                              const std::filesystem::path& subtitle_path,
                                                              const std::filesystem::path& output_path);

// The argument list of that run, program name first.
std::vector<std::string> ffmpeg_arguments(BurnMode mode, const std::filesystem::path& input_path,
                                          const std::filesystem::path& subtitle_path,
                                          const std::filesystem::path& output_path);

}  // namespace subtitle
