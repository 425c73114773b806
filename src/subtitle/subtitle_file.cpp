// SRT and WebVTT cue writing, and the subtitle module's error texts.
#include "subtitle/subtitle_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/utf8.hpp"

namespace subtitle {

namespace json = common::json;
using records::Segment;

namespace {

// Turns transcript segments into SRT or WebVTT text, which is either returned with a file name and
// MIME type or, for SRT, written to disk. Both formats go through one loop, cues, and the CueClock
// handed to it picks the timestamp separator, the numbering and the escaping, so a change to the
// cue layout reaches both. Segments are taken in the order given and are not sorted here. Failures
// come back as a SubtitleError, whose message is built from its kind and, for some kinds, its
// detail.
enum class CueClock { Srt, Vtt };

// Splits a millisecond offset by integer division, so nothing is rounded: 3,725,042 ms gives 1, 2,
// 5 and 42, printed as 01:02:05,042 for SRT and 01:02:05.042 for WebVTT.
std::string cue_time(std::uint64_t ms, CueClock clock) {
  // Hours do not wrap at a day, and the two-digit width is only a minimum, so 100 hours is printed
  // with three digits.
  std::uint64_t hours = ms / 3'600'000;
  std::uint64_t minutes = (ms % 3'600'000) / 60'000;
  std::uint64_t seconds = (ms % 60'000) / 1000;
  std::uint64_t millis = ms % 1000;
  return clock == CueClock::Srt ? fmt::format("{:02}:{:02}:{:02},{:03}", hours, minutes, seconds, millis)
                                : fmt::format("{:02}:{:02}:{:02}.{:03}", hours, minutes, seconds, millis);
}

// A cue never has zero or negative length.
std::uint64_t cue_end(const Segment& segment) {
  // Adding 1 to UINT64_MAX would wrap to 0, so the largest start is its own lower bound. A segment
  // from 5000 to 5000, or one that ends before 5000, gets the end 5001.
  std::uint64_t at_least = segment.start_ms == UINT64_MAX ? UINT64_MAX : segment.start_ms + 1;
  return std::max(segment.end_ms, at_least);
}

// A cue's text must not end the cue or start another: no "-->" (a timing line) in
// either format, and in WebVTT "&", "<" and ">" as character references. Empty
// lines are gone already (normalize_subtitle_text).
std::string cue_text(std::string_view text, CueClock clock) {
  std::string out = normalize_subtitle_text(text);
  if (clock == CueClock::Vtt) {
    std::string escaped;
    escaped.reserve(out.size());
    for (char c : out) {
      // Every byte of a multi-byte UTF-8 character is above 0x7F, so comparing single bytes cannot
      // match inside one. Reading from one string and writing to another also keeps the "&" of an
      // inserted reference from being escaped again.
      if (c == '&') {
        escaped += "&amp;";
      } else if (c == '<') {
        escaped += "&lt;";
      } else if (c == '>') {
        escaped += "&gt;";
      } else {
        escaped += c;
      }
    }
    return escaped;  // with ">" escaped no "-->" is left
  }
  // "--->" shortened once would be "-->" again, so until none is left.
  for (auto at = out.find("-->"); at != std::string::npos; at = out.find("-->", at > 0 ? at - 1 : 0)) {
    // Each pass removes one character, so the loop ends. The search steps back one place because
    // the dash before a match can join the new arrow: in "--->" the match is at 1, the result
    // "-->" starts at 0, and a second pass leaves "->".
    out.replace(at, 3, "->");
  }
  return out;
}

// One empty line between cues; SRT numbers them from 1, WebVTT does not.
std::string cues(const std::vector<Segment>& segments, CueClock clock) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    // Written before each cue but the first, so no separator follows the last cue and an empty
    // segment list gives an empty string.
    if (i > 0) out += '\n';
    if (clock == CueClock::Srt) out += fmt::format("{}\n", i + 1);
    out += fmt::format("{} --> {}\n{}\n", cue_time(segment.start_ms, clock), cue_time(cue_end(segment), clock),
                       cue_text(segment.text, clock));
  }
  return out;
}

}  // namespace

std::string SubtitleError::to_string() const {
  // There is no default case, so GCC and Clang can warn when a new kind has no text. The return
  // after the switch covers a value outside the enumerators.
  switch (kind) {
    case Kind::UnsupportedFormat:
      return "unsupported subtitle format";
    case Kind::UnsupportedBurnMode:
      return "unsupported subtitle burn mode";
    case Kind::EmptyVideo:
      return "video file is empty";
    case Kind::UnsupportedVideoType:
      return "unsupported video file type";
    case Kind::OutputNotMp4:
      return "output file must use the .mp4 extension";
    case Kind::OutputIsInput:
      return "output file must not be the input video";
    case Kind::PrepareVideo:
      return fmt::format("failed to prepare video: {}", detail);
    case Kind::WriteVideo:
      return fmt::format("failed to write video: {}", detail);
    case Kind::PrepareSubtitles:
      return fmt::format("failed to prepare subtitles: {}", detail);
    case Kind::WriteSubtitles:
      return fmt::format("failed to write subtitles: {}", detail);
    case Kind::PrepareOutput:
      return fmt::format("failed to prepare subtitled video: {}", detail);
    case Kind::OpenVideo:
      return fmt::format("failed to open video: {}", detail);
    case Kind::WriteOutput:
      return fmt::format("failed to write subtitled video: {}", detail);
    case Kind::FfmpegMissing:
      return "ffmpeg is required to export subtitled video";
    case Kind::FfmpegStart:
      return fmt::format("failed to run ffmpeg: {}", detail);
    case Kind::FfmpegFailed:
      // Without a detail the colon is left out too, so the message does not end in a bare ": ".
      return detail.empty() ? std::string("ffmpeg subtitle export failed")
                            : fmt::format("ffmpeg subtitle export failed: {}", detail);
    case Kind::ReadOutput:
      return fmt::format("failed to read subtitled video: {}", detail);
  }
  return detail;
}

void to_json(json::Json& out, const SubtitleExport& exported) {
  out = json::Json::object();
  out["fileName"] = exported.file_name;
  out["mimeType"] = exported.mime_type;
  out["content"] = exported.content;
}

std::string normalize_subtitle_text(std::string_view text) {
  std::string out;
  while (true) {
    // If no newline is left this is npos, and substr(0, npos) takes the whole rest as the last
    // line.
    auto newline = text.find('\n');
    // Trimming also takes the "\r" of a "\r\n" break.
    auto line = common::utf8::trim(text.substr(0, newline));
    // The newline goes in front of a kept line, and only when one is there already, so the result
    // has no leading, trailing or doubled newline: " a \r\n\r\n b" gives "a\nb".
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return out;
}

std::string segments_to_srt(const std::vector<Segment>& segments) { return cues(segments, CueClock::Srt); }

std::string segments_to_vtt(const std::vector<Segment>& segments) {
  // WebVTT needs the blank line between its header and the first cue. The header is written even
  // when there are no segments.
  return "WEBVTT\n\n" + cues(segments, CueClock::Vtt);
}

std::expected<SubtitleExport, SubtitleError> export_subtitle(const records::Session& session,
                                                             const std::vector<Segment>& segments,
                                                             std::string_view format) {
  if (format == "srt") {
    return SubtitleExport{fmt::format("tallowmere-{}.srt", session.id), "application/x-subrip;charset=utf-8",
                          segments_to_srt(segments)};
  }
  if (format == "vtt") {
    return SubtitleExport{fmt::format("tallowmere-{}.vtt", session.id), "text/vtt;charset=utf-8",
                          segments_to_vtt(segments)};
  }
  return std::unexpected(SubtitleError{SubtitleError::Kind::UnsupportedFormat, {}});
}

std::expected<void, SubtitleError> write_subtitle_file(const std::vector<Segment>& segments,
                                                       const std::filesystem::path& path) {
  auto file = common::files::ReplacementFile::create(path);
  if (!file) return std::unexpected(SubtitleError{SubtitleError::Kind::PrepareSubtitles, file.error()});
  auto written = file->write_all(segments_to_srt(segments));
  // Commit runs only after a complete write. Both steps report through the same variable, so the
  // check below catches a failure of either one.
  if (written) written = file->commit();
  if (!written) return std::unexpected(SubtitleError{SubtitleError::Kind::WriteSubtitles, written.error()});
  return {};
}

}  // namespace subtitle
