// Files under media extensions whose content names other local files (an HLS playlist, a
// DASH manifest, a concat list, a list of image frames) or is an image, and a watch on
// the folder of the files they name, which sees every open of them. Made with ffmpeg.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "common/unique_fd.hpp"
#include "support/test_env.hpp"

namespace test_support {

// Every open of a file in one folder, as the kernel reports it: the events are queued
// by the open itself, so once a program has ended, all its opens are there to read.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_) << "no inotify";
    if (fd_) {
      EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN), 0) << folder;
    }
  }

  // The names of the files opened since the last call.
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) return names;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.push_back(event->len ? std::string(event->name) : std::string("(the folder)"));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  common::UniqueFd fd_;
};

struct ReferringFile {
  std::string what;  // "HLS playlist", ...
  std::filesystem::path path;
};

// In `folder`: "elsewhere/" with a 3-second tone.ogg and tone.webm and three image frames, and
// beside it one file per kind and extension, each naming files in "elsewhere/" (or being
// an image). Under the extensions of both decoding routes.
inline std::vector<ReferringFile> make_referring_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = folder / "elsewhere";
  fs::create_directories(elsewhere);
  auto make = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
    auto out = common::process::run(argv);
    EXPECT_TRUE(out && out->status.success()) << argv.back() << ": " << (out ? out->stderr_text : out.error().message);
  };
  make({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", (elsewhere / "tone.ogg").string()});
  make({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libopus", (elsewhere / "tone.webm").string()});
  make({"-f", "lavfi", "-i", "color=c=red:s=16x16:d=1", "-frames:v", "3", (elsewhere / "frame-%03d.png").string()});
  const std::string image = [&] {
    std::ifstream in(elsewhere / "frame-001.png", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  const std::string hls = fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n{}\n#EXT-X-ENDLIST\n",
                                      (elsewhere / "tone.ogg").string());
  const std::string dash = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT3S\" "
      "minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n"
      " <Period><AdaptationSet mimeType=\"audio/webm\"><Representation id=\"1\" bandwidth=\"64000\" codecs=\"opus\">\n"
      "  <BaseURL>{}</BaseURL>\n"
      " </Representation></AdaptationSet></Period>\n</MPD>\n",
      (elsewhere / "tone.webm").string());
  const std::string concat = "ffconcat version 1.0\nfile elsewhere/tone.ogg\n";
  const std::string frames =
      "ffconcat version 1.0\nfile elsewhere/frame-001.png\nfile elsewhere/frame-002.png\n"
      "file elsewhere/frame-003.png\nfile elsewhere/tone.ogg\n";
  struct Kind {
    std::string what;
    std::string name;
    const std::string& content;
  };
  const std::vector<Kind> kinds{
      {"HLS playlist", "hls", hls},       {"DASH manifest", "dash", dash},    {"concat list", "concat", concat},
      {"list of image frames", "frames", frames}, {"image", "image", image},
  };
  std::vector<ReferringFile> files;
  for (const auto& kind : kinds) {
    for (const char* extension : {"mkv", "mp3", "m4a", "ogg", "mp4", "webm"}) {
      const fs::path path = folder / fmt::format("{}.{}", kind.name, extension);
      test_support::write_text(path, kind.content);
      files.push_back({fmt::format("{} named {}", kind.what, path.filename().string()), path});
    }
  }
  return files;
}

}  // namespace test_support
