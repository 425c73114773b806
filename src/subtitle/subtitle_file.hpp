// SRT and WebVTT subtitles made from a session's segments, and the errors of the subtitle module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "records/session.hpp"

namespace subtitle {

struct SubtitleError {
  enum class Kind {
    UnsupportedFormat,
    UnsupportedBurnMode,
    EmptyVideo,
    UnsupportedVideoType,
    OutputNotMp4,
    OutputIsInput,
    PrepareVideo,
    WriteVideo,
    PrepareSubtitles,
    WriteSubtitles,
    PrepareOutput,
    OpenVideo,
    WriteOutput,
    FfmpegMissing,
    FfmpegStart,
    FfmpegFailed,
    ReadOutput,
  };
  Kind kind = Kind::FfmpegFailed;
  std::string detail;  // the system's or ffmpeg's text, where the kind carries one

  // The exact texts shown to the user, "unsupported subtitle format" and so on.
  std::string to_string() const;
  bool operator==(const SubtitleError&) const = default;
};

// A subtitle file as text, for the user to save.
struct SubtitleExport {
  std::string file_name;
  std::string mime_type;
  std::string content;
};

void to_json(common::json::Json& json, const SubtitleExport& exported);

// The cue text of a segment: lines trimmed, blank lines dropped, joined with "\n".
std::string normalize_subtitle_text(std::string_view text);

// The segments in the order given (the session detail's: by start, then id).
std::string segments_to_srt(const std::vector<records::Segment>& segments);
std::string segments_to_vtt(const std::vector<records::Segment>& segments);

// `format` is "srt" or "vtt", matched exactly.
std::expected<SubtitleExport, SubtitleError> export_subtitle(const records::Session& session,
                                                             const std::vector<records::Segment>& segments,
                                                             std::string_view format);

// Writes the SRT of the segments to `path` (absolute), a new file with 0666 before the
// umask or in place of the old one, which a failure leaves as it was.
std::expected<void, SubtitleError> write_subtitle_file(const std::vector<records::Segment>& segments,
                                                       const std::filesystem::path& path);

}  // namespace subtitle
