// Reads a subtitle file the way ffmpeg understands it: decoded and written out again as SRT.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"

namespace test_cues {

// Turns a subtitle or video file into a list of cues with times in milliseconds, by running ffmpeg
// and parsing the SRT it prints. read_cues drives this and uses parse_srt_time for both halves of
// a time line; failures come back as text. Equality and printing let GoogleTest compare cues and
// show them.
struct Cue {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  bool operator==(const Cue&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Cue& cue) {
  return out << "{" << cue.start_ms << " --> " << cue.end_ms << " \"" << cue.text << "\"}";
}

inline std::uint64_t parse_srt_time(const std::string& text) {
  unsigned long long h = 0, m = 0, s = 0, ms = 0;
  // "01:02:03,004" gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3'723'004. A field that cannot be
  // read stays zero.
  std::sscanf(text.c_str(), "%llu:%llu:%llu,%llu", &h, &m, &s, &ms);
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// `extra` picks the stream, for example {"-map", "0:s:0"} for a video's first subtitle track.
inline std::expected<std::vector<Cue>, std::string> read_cues(const std::filesystem::path& path,
                                                               std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path.string()};
  // Placed after the input, these count as output options, as -map requires.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-f", "srt", "-"});
  auto run = common::process::run(argv);
  if (!run) return std::unexpected(run.error().message);
  if (!run->status.success()) return std::unexpected(run->stderr_text);

  std::string text = run->stdout_text;
  std::erase(text, '\r');
  std::vector<Cue> cues;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Skips spare blank lines; the first filled line is the cue number, which is dropped
    // unchecked.
    if (line.empty()) continue;
    std::string times;
    if (!std::getline(lines, times)) return std::unexpected("cue without times");
    auto arrow = times.find(" --> ");
    if (arrow == std::string::npos) return std::unexpected("bad time line: " + times);
    // The 5 is the length of " --> ".
    Cue cue{parse_srt_time(times.substr(0, arrow)), parse_srt_time(times.substr(arrow + 5)), {}};
    // A blank line or the end of the output closes the cue.
    while (std::getline(lines, line) && !line.empty()) {
      if (!cue.text.empty()) cue.text += '\n';
      cue.text += line;
    }
    cues.push_back(std::move(cue));
  }
  return cues;
}

}  // namespace test_cues
