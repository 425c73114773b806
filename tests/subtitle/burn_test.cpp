// Subtitled video against real ffmpeg on one-second test videos, and against stand-in
// programs where ffmpeg has to be missing or fail in a particular way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "subtitle/burn.hpp"
#include "support/test_env.hpp"
#include "support_cues.hpp"

namespace fs = std::filesystem;
using records::Segment;
using records::Session;

namespace {

// The message names the last argument, which for fixture() is the file being made. ASSERT_TRUE
// needs a void function and returns from this one only, so the caller carries on after a failure.
void run_ok(const std::vector<std::string>& argv) {
  auto run = common::process::run(argv);
  ASSERT_TRUE(run && run->status.success()) << argv.back() << ": " << (run ? run->stderr_text : run.error().message);
}

// Made once per build in the fixture folder; written aside and renamed so parallel
// test processes never see half a file.
fs::path fixture(const std::string& name, const std::vector<std::string>& make_args) {
  auto dir = test_support::fixture_dir() / "subtitle";
  fs::create_directories(dir);
  auto path = dir / name;
  // A file that exists is taken as it is, so a change to `make_args` shows only once the old file
  // is gone from the fixture folder.
  if (fs::exists(path)) return path;
  // The process id keeps parallel makers apart. The name comes last to keep its extension
  // ("4711-part-clip.mp4"), because ffmpeg picks the container from it.
  auto part = dir / fmt::format("{}-part-{}", ::getpid(), name);
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), make_args.begin(), make_args.end());
  argv.push_back(part.string());
  run_ok(argv);
  // Both names are in one folder, so the rename is a single step. If two processes made the file,
  // the later one replaces the earlier with its equal.
  fs::rename(part, path);
  return path;
}

// A generated picture of ten frames, so the tests need no media files of their own. It is input 0
// of the clips below, which append their further inputs and codecs.
const std::vector<std::string> kVideoSource{"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10"};

fs::path clip_mp4() {
  auto args = kVideoSource;
  // H.264 and AAC are the names streams_of() is later expected to report. The pixel format is set
  // because the test source gives RGB, which x264 would otherwise store in a less common layout.
  args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                           "aac", "-shortest"});
  return fixture("clip.mp4", args);
}

// Without an audio stream, this clip shows whether the export copes when there is no sound to map.
fs::path silent_mp4() {
  auto args = kVideoSource;
  args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  return fixture("silent.mp4", args);
}

// An MKV that already carries a subtitle track of its own.
fs::path clip_with_track_mkv() {
  // Looks ahead of fixture()'s own check, so that nothing is written or run for a file that is
  // already there.
  if (auto made = test_support::fixture_dir() / "subtitle" / "clip-with-track.mkv"; fs::exists(made)) return made;
  // Each process writes and removes its own cue file, so none can delete one that another
  // process's ffmpeg is still reading.
  auto old_cues = test_support::fixture_dir() / "subtitle" / fmt::format("{}-old.srt", ::getpid());
  fs::create_directories(old_cues.parent_path());
  // The unnamed stream closes at the end of the statement, so the text is on disk before ffmpeg
  // opens it. The cue's words differ from those in segments(), so a track that survives an export
  // can be told from ours.
  std::ofstream(old_cues) << "1\n00:00:00,000 --> 00:00:01,000\nTHE OLD TRACK\n";
  auto path = fixture("clip-with-track.mkv",
                      {"-i", clip_mp4().string(), "-i", old_cues.string(), "-map", "0", "-map", "1", "-c", "copy",
                       "-c:s", "srt"});
  fs::remove(old_cues);
  return path;
}

// The id ends up in the exported file's name, as in "tallowmere-session-7-softsub.mp4".
Session session() {
  Session s;
  s.id = "session-7";
  return s;
}

// Times are in milliseconds. The second text has spaces at its edges and a CRLF inside, so an
// export has to tidy it before it matches kOurCues.
std::vector<Segment> segments() {
  return {
      {"session-7-segment-0", "session-7", audio::contract::AudioSource::Mic, 0, 400, "Hello there", {}, {}},
      {"session-7-segment-1", "session-7", audio::contract::AudioSource::System, 400, 900, " two\r\nlines ", {}, {}},
  };
}

// What reading the cues back must give for segments(): the times unchanged, the outer spaces gone
// and the CRLF turned into one newline.
const std::vector<test_cues::Cue> kOurCues{{0, 400, "Hello there"}, {400, 900, "two\nlines"}};

// "video:h264", "audio:aac", "subtitle:mov_text" in stream order.
std::vector<std::string> streams_of(const fs::path& video) {
  // With keys left out, ffprobe prints two lines for each stream, the codec's name before its type
  // whatever the order asked for. The loop below therefore reads pairs: "h264" then "video"
  // becomes "video:h264".
  auto run = common::process::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of",
                                    "default=noprint_wrappers=1:nokey=1", video.string()});
  EXPECT_TRUE(run && run->status.success());
  std::vector<std::string> streams;
  // A probe that could not run gives an empty list, so the caller's comparison fails too instead
  // of reading an absent result.
  std::istringstream lines(run ? run->stdout_text : "");
  std::string name, type;
  while (std::getline(lines, name) && std::getline(lines, type)) streams.push_back(type + ":" + name);
  return streams;
}

// Anything in the folder counts, whoever put it there, so the checks for an empty list need a
// temporary folder that nothing else is using. Names are returned rather than a count.
std::vector<std::string> temp_entries() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(common::paths::temp_dir())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The exports come back as bytes, while ffprobe and the cue reader are given paths.
fs::path save(const subtitle::SubtitledVideoExport& video, const std::string& name) {
  auto path = test_support::test_root() / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(video.bytes.data()), static_cast<std::streamsize>(video.bytes.size()));
  return path;
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  auto text = common::files::read_all(path);
  EXPECT_TRUE(text);
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Puts `dir` alone on the search path while it lives.
class SearchPath {
 public:
  // The old value is copied before the body runs, since setenv may invalidate what getenv
  // returned. The environment belongs to the whole process, so everything run during this object's
  // life is looked up in `dir`, including ffmpeg calls made by fixture().
  explicit SearchPath(const fs::path& dir) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A folder holding a stand-in "ffmpeg" that runs `script`.
fs::path fake_ffmpeg(const std::string& folder, const std::string& script) {
  auto dir = test_support::test_root() / folder;
  fs::create_directories(dir);
  auto program = dir / "ffmpeg";
  // The stream must be closed before the script is started, as Linux refuses to execute a file
  // that is open for writing; being unnamed, it closes with this statement.
  std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
  ::chmod(program.c_str(), 0755);
  // The folder is returned, not the program, because that is what SearchPath takes.
  return dir;
}

}  // namespace

// The upload's name matters only for its extension, in either case. The exported name comes from
// the session id and the mode: "Holiday.MP4" does not appear in it.
TEST(SubtitledVideo, SoftTrackFromUploadCarriesExactlyOurCues) {
  auto video = subtitle::burn_subtitles(session(), segments(), "Holiday.MP4", bytes_of(clip_mp4()), "softsub");
  ASSERT_TRUE(video) << video.error().to_string();
  EXPECT_EQ(video->file_name, "tallowmere-session-7-softsub.mp4");
  EXPECT_EQ(video->mime_type, "video/mp4");
  auto saved = save(*video, "soft.mp4");
  EXPECT_EQ(streams_of(saved), (std::vector<std::string>{"video:h264", "audio:aac", "subtitle:mov_text"}));
  auto cues = test_cues::read_cues(saved, {"-map", "0:s:0"});
  ASSERT_TRUE(cues) << cues.error();
  // Compares times as well as text, so this also covers the tidying of " two\r\nlines ".
  EXPECT_EQ(*cues, kOurCues);
  EXPECT_TRUE(temp_entries().empty());
}

TEST(SubtitledVideo, SoftTrackReplacesTheTrackAnInputAlreadyHas) {
  auto input = clip_with_track_mkv();
  // Read before the export, to prove at the end that the caller's own file was left as it was.
  auto before = bytes_of(input);
  auto video = subtitle::burn_subtitles_from_path(session(), segments(), input, "soft");
  ASSERT_TRUE(video) << video.error().to_string();
  auto saved = save(*video, "from-mkv.mp4");
  EXPECT_EQ(streams_of(saved), (std::vector<std::string>{"video:h264", "audio:aac", "subtitle:mov_text"}));
  // Selects all subtitle streams, not just the first, so cues from the old track would show up
  // here.
  auto cues = test_cues::read_cues(saved, {"-map", "0:s"});
  ASSERT_TRUE(cues) << cues.error();
  EXPECT_EQ(*cues, kOurCues);
  EXPECT_EQ(bytes_of(input), before);
  EXPECT_TRUE(temp_entries().empty());
}

// Sound is mapped as "0:a:0?", and the question mark makes it optional; without it ffmpeg would
// stop on this input. The result goes to the caller's path, so only the temporary folder has to be
// empty afterwards.
TEST(SubtitledVideo, SoftTrackFromVideoWithoutSoundToPath) {
  auto output = test_support::test_root() / "Result.MP4";
  auto done = subtitle::burn_subtitles_from_path_to_path(segments(), silent_mp4(), output, "softsub");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(streams_of(output), (std::vector<std::string>{"video:h264", "subtitle:mov_text"}));
  EXPECT_TRUE(temp_entries().empty());
}

// The text becomes part of the picture, so the video is encoded again while the sound is copied,
// and no subtitle stream is left to list.
TEST(SubtitledVideo, BurntInIsH264WithoutSubtitleStream) {
  auto video = subtitle::burn_subtitles(session(), segments(), "clip.mp4", bytes_of(clip_mp4()), "hardsub");
  ASSERT_TRUE(video) << video.error().to_string();
  EXPECT_EQ(video->file_name, "tallowmere-session-7-hardsub.mp4");
  EXPECT_EQ(streams_of(save(*video, "hard.mp4")), (std::vector<std::string>{"video:h264", "audio:aac"}));
  EXPECT_TRUE(temp_entries().empty());
}

// The filter graph has its own syntax; a subtitle path full of it must still be read.
TEST(SubtitledVideo, BurnInTakesSubtitlePathsWithFilterSyntax) {
  // The literal's double backslash is one character on disk. In a filter graph a colon separates
  // options, brackets name links, a comma or semicolon ends a filter or chain, and quotes and
  // backslashes escape.
  auto dir = test_support::test_root() / "odd: [it's], a;b\\c";
  fs::create_directories(dir);
  ASSERT_TRUE(subtitle::write_subtitle_file(segments(), dir / "cues.srt"));
  auto output = test_support::test_root() / "odd.mp4";
  // Called directly because the functions that take segments give no say over where the subtitle
  // file lies.
  auto done = subtitle::run_ffmpeg_subtitle_export(subtitle::BurnMode::Hard, clip_mp4(), dir / "cues.srt", output);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(streams_of(output), (std::vector<std::string>{"video:h264", "audio:aac"}));
}

TEST(SubtitledVideo, MissingFfmpeg) {
  // The clip has to be made and read before the search path changes, since fixture() may need the
  // real ffmpeg.
  auto clip = clip_mp4();
  auto upload = bytes_of(clip);
  auto empty_dir = test_support::test_root() / "empty-bin";
  fs::create_directories(empty_dir);
  // Named so that it lives to the end of the test; an unnamed object would put the old path back
  // at once.
  SearchPath path(empty_dir);
  const char* expected = "ffmpeg is required to export subtitled video";
  auto from_bytes = subtitle::burn_subtitles(session(), segments(), "clip.mp4", upload, "soft");
  ASSERT_FALSE(from_bytes);
  EXPECT_EQ(from_bytes.error().to_string(), expected);
  auto from_path = subtitle::burn_subtitles_from_path(session(), segments(), clip, "hard");
  ASSERT_FALSE(from_path);
  EXPECT_EQ(from_path.error().to_string(), expected);
  auto to_path = subtitle::burn_subtitles_from_path_to_path(segments(), clip, test_support::test_root() / "o.mp4", "soft");
  ASSERT_FALSE(to_path);
  EXPECT_EQ(to_path.error().to_string(), expected);
  EXPECT_TRUE(temp_entries().empty());
}

TEST(SubtitledVideo, FfmpegFailures) {
  {
    // The name passes the extension check, so these bytes reach the real ffmpeg, which finds no
    // container in them.
    std::vector<std::uint8_t> garbage(4096, 0x5a);
    auto video = subtitle::burn_subtitles(session(), segments(), "broken.mp4", garbage, "soft");
    ASSERT_FALSE(video);
    auto text = video.error().to_string();
    EXPECT_TRUE(text.starts_with("ffmpeg subtitle export failed: ")) << text;
    EXPECT_NE(text.find("Invalid data"), std::string::npos) << text;
    // The message is trimmed, although ffmpeg ends its output with a newline.
    EXPECT_NE(text.back(), '\n');
    EXPECT_TRUE(temp_entries().empty());
  }
  // ffmpeg may exit with success after failing to write its trailer: a video cut short
  // is a failure all the same.
  const std::string cut_short =
      fmt::format("for last; do :; done; /usr/bin/head -c 3000 '{}' > \"${{last#file:}}\"", clip_mp4().string());
  // In `cut_short` the empty loop leaves the last argument, the output, in `last`, and
  // `${last#file:}` turns "file:/x.mp4" into "/x.mp4"; 3000 bytes of a real clip then go there.
  // What ffmpeg printed is preferred to our own words about an incomplete video. Output of nothing
  // but white space counts as none, so the error then ends without a colon, as it does for a
  // program killed by a signal.
  struct Case {
    std::string script;
    const char* error;
  } cases[] = {
      {"exit 0", "ffmpeg subtitle export failed: the video it wrote is incomplete"},
      {cut_short, "ffmpeg subtitle export failed: the video it wrote is incomplete"},
      {cut_short + "; echo 'Error writing trailer: No space left on device' >&2",
       "ffmpeg subtitle export failed: Error writing trailer: No space left on device"},
      {"exit 1", "ffmpeg subtitle export failed"},
      {"printf '  \\n\\t' >&2; exit 3", "ffmpeg subtitle export failed"},
      {"printf '\\n  boom: no luck \\n' >&2; exit 1", "ffmpeg subtitle export failed: boom: no luck"},
      {"kill -9 $$", "ffmpeg subtitle export failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SearchPath path(fake_ffmpeg(fmt::format("fake-{}", n++), c.script));
    auto video = subtitle::burn_subtitles(session(), segments(), "clip.mp4", std::vector<std::uint8_t>{1, 2, 3}, "hard");
    ASSERT_FALSE(video) << c.script;
    EXPECT_EQ(video.error().to_string(), c.error) << c.script;
    EXPECT_TRUE(temp_entries().empty()) << c.script;
  }
}

// The checks of names and modes come first, in order, and end the call before any file is made.
TEST(SubtitledVideo, InputChecks) {
  // A stand-in that writes a real video where it is told: what reaches it was accepted.
  SearchPath path(fake_ffmpeg(
      "accepting", fmt::format("for last; do :; done; exec /usr/bin/cp '{}' \"${{last#file:}}\"", clip_mp4().string())));
  std::vector<std::uint8_t> some{1, 2, 3};
  // Turns either outcome into one string, so that a table row can state "ok" or the exact error.
  auto upload = [&](const char* name, const char* mode, std::vector<std::uint8_t> bytes) {
    auto video = subtitle::burn_subtitles(session(), segments(), name, bytes, mode);
    return video ? std::string("ok") : video.error().to_string();
  };
  // Rows that break several rules fix the order of the checks: "movie.avi" with mode "nonsense"
  // and no bytes reports the empty file, and with "burn" and some bytes it reports the mode. Mode
  // words must match in case while extensions need not. ".mp4" is a name without an extension, and
  // a byte that is not UTF-8 has to be refused like any other unknown type.
  struct Case {
    const char* name;
    const char* mode;
    bool empty;
    const char* result;
  } cases[] = {
      {"movie.avi", "nonsense", true, "video file is empty"},
      {"clip.mp4", "Soft", false, "unsupported subtitle burn mode"},
      {"clip.mp4", "SOFTSUB", false, "unsupported subtitle burn mode"},
      {"movie.avi", "burn", false, "unsupported subtitle burn mode"},
      {"movie.avi", "soft", false, "unsupported video file type"},
      {"video", "soft", false, "unsupported video file type"},
      {".mp4", "soft", false, "unsupported video file type"},
      {"video.", "soft", false, "unsupported video file type"},
      {"video.mp4.txt", "hard", false, "unsupported video file type"},
      {"video.\xff", "hard", false, "unsupported video file type"},
      {"video.MOV", "soft", false, "ok"},
      {"clip.webm", "hardsub", false, "ok"},
      {"a.b.MkV", "hard", false, "ok"},
      {"folder/clip.mp4", "softsub", false, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload(c.name, c.mode, c.empty ? std::vector<std::uint8_t>{} : some), c.result) << c.name << " " << c.mode;
    EXPECT_TRUE(temp_entries().empty()) << c.name;
  }

  auto from_path = [&](const fs::path& input, const char* mode) {
    auto video = subtitle::burn_subtitles_from_path(session(), segments(), input, mode);
    return video ? std::string("ok") : video.error().to_string();
  };
  EXPECT_EQ(from_path("/", "soft"), "unsupported video file type");
  EXPECT_EQ(from_path("/videos/..", "soft"), "unsupported video file type");
  EXPECT_EQ(from_path("/videos/x.avi", "hard"), "unsupported video file type");
  EXPECT_EQ(from_path("/videos/x.avi", "Hard"), "unsupported subtitle burn mode");
  EXPECT_EQ(from_path("/videos/x.Mp4", "hard"), "ok");

  auto existing = test_support::test_root() / "existing.mp4";
  std::ofstream(existing) << "not really a video";
  auto to_path = [&](const fs::path& input, const fs::path& output, const char* mode) {
    auto done = subtitle::burn_subtitles_from_path_to_path(segments(), input, output, mode);
    return done ? std::string("ok") : done.error().to_string();
  };
  auto out = test_support::test_root();
  // Each of these three calls mends the mistake the one before reported, which shows the order:
  // mode, then input type, then output extension.
  EXPECT_EQ(to_path("/v/x.avi", out / "x.mov", "x"), "unsupported subtitle burn mode");
  EXPECT_EQ(to_path("/v/x.avi", out / "x.mov", "soft"), "unsupported video file type");
  EXPECT_EQ(to_path("/v/x.mkv", out / "x.mov", "soft"), "output file must use the .mp4 extension");
  // A file called just "mp4" has no dot and so no extension.
  EXPECT_EQ(to_path("/v/x.mkv", out / "mp4", "soft"), "output file must use the .mp4 extension");
  EXPECT_EQ(to_path("/v/x.mkv", out / "x.MP4", "soft"), "ok");
  // The same file under another spelling would be truncated before ffmpeg reads it.
  EXPECT_EQ(to_path(existing, out / "." / "existing.mp4", "soft"), "output file must not be the input video");
  // Unchanged content shows that the refusal came before anything opened the file for writing.
  EXPECT_EQ(*common::files::read_all(existing), "not really a video");
  EXPECT_FALSE(fs::exists(out / "x.mov"));
  EXPECT_TRUE(temp_entries().empty());
}

// The exact command lines: every path through the file protocol, and inputs read by it
// alone, each as a format that reads nothing but that file; the soft track maps our streams before the codec options; the burnt-in filter
// takes the subtitle path escaped for the filter graph.
TEST(SubtitledVideo, FfmpegArgumentLists) {
  using V = std::vector<std::string>;
  // Options in ffmpeg apply to the next file named, so the whitelists must stand before the `-i`
  // they guard, and the soft mode repeats them for the subtitle file.
  const V head{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file",
               "-format_whitelist", "mov,mp3,aac,caf,flac,aiff,ogg,matroska,wav", "-i", "file:/in/clip.mkv"};
  // The path is escaped twice, once as an option value and once for the graph. A colon becomes
  // `\:` and then `\\:`, a quote ends as `\\\'` and a backslash as four. Brackets, commas and
  // semicolons matter only to the graph and get one backslash. The literals here double each of
  // these again for C++.
  struct Case {
    subtitle::BurnMode mode;
    const char* subtitles;
    // What stands between the shared head and the output. In the soft mode, mapping "1:0" and only
    // video and sound from input 0 is what drops a track the input already had.
    V middle;
  } cases[] = {
      {subtitle::BurnMode::Soft, "/tmp/tallowmere-burn-1.srt",
       {"-protocol_whitelist", "file", "-format_whitelist", "srt", "-i", "file:/tmp/tallowmere-burn-1.srt", "-map", "0:v:0", "-map", "0:a:0?",
        "-map", "1:0", "-c", "copy", "-c:s", "mov_text"}},
      {subtitle::BurnMode::Hard, "/tmp/tallowmere-burn-1.srt",
       {"-vf", "subtitles=/tmp/tallowmere-burn-1.srt", "-c:a", "copy"}},
      {subtitle::BurnMode::Hard, "/t/a:b'c[d],e;f\\g.srt",
       {"-vf", "subtitles=/t/a\\\\:b\\\\\\'c\\[d\\]\\,e\\;f\\\\\\\\g.srt", "-c:a", "copy"}},
      // Bytes that are not UTF-8 reach the filter as U+FFFD.
      {subtitle::BurnMode::Hard, "/t/\xff.srt", {"-vf", "subtitles=/t/\xEF\xBF\xBD.srt", "-c:a", "copy"}},
  };
  for (const auto& c : cases) {
    V expected = head;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back("file:/out/video.mp4");
    EXPECT_EQ(subtitle::ffmpeg_arguments(c.mode, "/in/clip.mkv", c.subtitles, "/out/video.mp4"), expected)
        << c.subtitles;
  }
}

TEST(SubtitledVideo, RecordsAndModes) {
  EXPECT_EQ(subtitle::BurnMode::parse("soft")->file_word(), "softsub");
  EXPECT_EQ(subtitle::BurnMode::parse("hardsub")->file_word(), "hardsub");
  // 255 must come out as 255, so the bytes are written as unsigned numbers in an array, not as
  // text.
  subtitle::SubtitledVideoExport video{"v.mp4", "video/mp4", {0, 127, 255}};
  EXPECT_EQ(common::json::dump_compact(common::json::Json(video)),
            R"({"fileName":"v.mp4","mimeType":"video/mp4","bytes":[0,127,255]})");
  // Two calls may give the same value, so only going backwards counts as a failure.
  auto first = subtitle::temp_nonce();
  EXPECT_GE(subtitle::temp_nonce(), first);
  EXPECT_GT(first, 1'600'000'000'000'000'000);
}
