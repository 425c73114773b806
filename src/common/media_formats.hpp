// The media formats our decoders may read a user's file as, for ffmpeg, ffprobe and
// libavformat alike, and the refusal of any other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::media_formats {

// FFmpeg's demuxers, by name, that read nothing but the one file they are given. Left
// out are those that open other files a file names, whatever its extension: playlists
// and manifests (hls, dash, imf), lists (concat), image sequences (image2), sidecars
// (vobsub), and the image, subtitle and script formats no import wants. The matroska
// demuxer reads WebM too; mov reads MP4 and M4A, its external references being off.
inline constexpr const char* kSingleFileDemuxers = "mov,mp3,aac,caf,flac,aiff,ogg,matroska,wav";

// The decoding failure's text for a file of another format ("hls").
inline std::string refusal(std::string_view format_name) {
  return "unsupported media format: " + std::string(format_name) +
         " (only MP4, MOV, M4A, MP3, AAC, CAF, FLAC, AIFF, Ogg, Opus, MKV, WebM and WAV files are read)";
}

// The format ffmpeg or ffprobe refused as off the list, from its standard error
// ("[hls @ 0x55d3eea0a380] Format not on whitelist '...'"), if that is why it failed.
inline std::optional<std::string> refused_in(std::string_view error_text) {
  const auto refused = error_text.find("] Format not on whitelist");
  if (refused == std::string_view::npos) return std::nullopt;
  const auto line = error_text.rfind('\n', refused);
  const auto start = line == std::string_view::npos ? 0 : line + 1;
  if (start >= refused || error_text[start] != '[') return std::string("unknown");
  const auto name = error_text.substr(start + 1, refused - start - 1);
  const auto at = name.find(" @ ");
  return std::string(at == std::string_view::npos ? name : name.substr(0, at));
}

}  // namespace common::media_formats
