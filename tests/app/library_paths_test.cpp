// The paths the pages hand to imports and exports, through the command layer: an
// export onto a full disk keeps the old file, FIFOs and relative paths are refused at
// once, and an import reads only local files, never a URL.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "command_host.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/unique_fd.hpp"
#include "support/counting_listener.hpp"
#include "support/referring_media.hpp"

namespace {

namespace fs = std::filesystem;
using app_test::CommandHost;
using common::json::Json;

// One session whose every export is tens of kilobytes: more than a full disk has room for.
std::string seed_long_session(CommandHost& host) {
  records::TranscriptionResult result;
  // The segments start a second apart and last 900 ms, so the last runs from 299000 to 299900 and
  // stays inside the 300000 ms given as the duration. The joined text alone is 20290 bytes.
  for (int i = 0; i < 300; ++i) {
    std::string text = fmt::format("sentence {} of a long meeting that goes on and on about the budget", i);
    result.segments.push_back({static_cast<std::uint64_t>(i) * 1000, static_cast<std::uint64_t>(i) * 1000 + 900, text,
                               audio::contract::AudioSource::Mic, std::nullopt, std::nullopt});
    result.text += text + " ";
  }
  // The lock on the history is a temporary that ends with this statement, so the commands called
  // later do not find it held.
  auto saved = host.app->state().history.lock()->save_transcription_result(result, records::SessionMode::Capture,
                                                                            300'000, std::nullopt);
  EXPECT_TRUE(saved) << saved.error();
  // A failed save has already been recorded, and the empty id lets the caller run on to its own
  // checks.
  return saved ? saved->id : std::string();
}

// A one-second video with sound, made once per build.
fs::path clip_mp4() {
  auto path = test_support::fixture_dir() / "library-paths-clip.mp4";
  if (fs::exists(path)) return path;
  // Written under a name that carries the process id and renamed once complete, so test processes
  // running side by side never pick up a half-written clip.
  auto part = test_support::fixture_dir() / fmt::format("{}-library-paths-clip.mp4", ::getpid());
  auto run = common::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc=duration=1:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=1",
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", part.string()});
  EXPECT_TRUE(run && run->status.success());
  fs::rename(part, path);
  return path;
}

// Names only, without descending into folders. The set gives them a fixed order, so two listings
// compare equal whatever order the directory yields.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the nine permission bits and drops the file type: 0100640 becomes 0640.
  return info.st_mode & 0777;
}

// Read from /proc because umask() can report the mask only by replacing it, which would for a
// moment change the permissions of files that other threads create.
unsigned process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The text after the six characters of "Umask:" starts with white space, which stoul skips,
    // and is read as octal: "0022" gives 022.
    if (line.starts_with("Umask:")) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no umask in /proc/self/status";
  return 022;
}

// A file system of 256 KB of its own, unmounted when dropped.
class SmallFileSystem {
 public:
  // Mounting needs privileges that a test run may lack, so a failure is kept as text for the
  // caller to report and the object stays usable as "not mounted".
  explicit SmallFileSystem(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0) {
      mounted_ = true;
    } else {
      // errno is read straight after mount, before another call can overwrite it.
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    // Skipped when the mount failed, since there is then nothing of ours to undo. MNT_DETACH lets
    // the unmount succeed even if a file on it is still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Takes every byte left with one file, then gives `room` back: less than any export
  // needs, but enough for ffmpeg to get as far as its trailer.
  void fill(off_t room) {
    common::UniqueFd fd(::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // A fatal assertion in here ends only fill(), not the test that called it.
    ASSERT_TRUE(fd);
    const std::string block(512, 'f');
    // Whole blocks take up most of the space quickly. A write that fits only in part still returns
    // a positive count, so the loop ends on the first write that stores nothing.
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    // Makes sure that the loop stopped because the disk is full and not through some other write
    // error.
    ASSERT_EQ(errno, ENOSPC);
    char one = 'f';
    // Single bytes use up whatever was too small for a block.
    while (::write(fd.get(), &one, 1) > 0) {
    }
    struct stat info {};
    ASSERT_EQ(::fstat(fd.get(), &info), 0);
    // Shortening the filler is what frees the room: a filler of 200000 bytes with a room of 8192
    // is cut to 191808. The maximum keeps the length from going negative when the filler is
    // smaller than the room.
    ASSERT_EQ(::ftruncate(fd.get(), std::max<off_t>(0, info.st_size - room)), 0);
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(LibraryPaths, ExportsOntoAFullDiskLeaveTheOldFilesAsTheyWere) {
  const auto disk = test_support::test_root() / "small-disk";
  // Declared before the host, so it is unmounted only after the host has been destroyed.
  SmallFileSystem small(disk);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << small.error() << ")";

  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const auto id = seed_long_session(host);
  const auto clip = clip_mp4();

  // One export with the file it aims at. The error is matched by its beginning because ffmpeg's
  // own words may follow.
  struct Export {
    const char* file;
    std::string old_content;
    std::string command;
    std::string args;
    std::string error_start;
  };
  // The doubled braces are fmt's escape for literal ones: with id "a1" and the fragment
  // "format":"txt" the result is {"id":"a1","format":"txt"}.
  auto args = [&](const std::string& more) { return fmt::format(R"({{"id":"{}",{}}})", id, more); };
  std::vector<Export> exports = {
      {"notes.txt", "my own notes, kept for years\n", "export_session_to_path",
       args(fmt::format(R"("format":"txt","path":"{}")", (disk / "notes.txt").string())),
       "failed to write export: No space left on device"},
      {"cues.srt", "1\n00:00:00,000 --> 00:00:01,000\nold cue\n", "export_subtitle_to_path",
       args(fmt::format(R"("format":"srt","path":"{}")", (disk / "cues.srt").string())),
       "failed to write export: No space left on device"},
      {"video.mp4", std::string(3000, 'v'), "export_subtitled_video_to_path",
       args(fmt::format(R"("inputPath":"{}","outputPath":"{}","mode":"soft")", clip.string(),
                        (disk / "video.mp4").string())),
       "ffmpeg subtitle export failed"},
  };
  // The old files have to be written before the disk is filled. Mode 0640 differs from the 0644
  // that a plain create gives under the common umask 022, so a lost permission would show.
  for (const auto& e : exports) {
    // The stream is a temporary, so the content is flushed and the file closed before chmod and
    // fill run.
    std::ofstream(disk / e.file, std::ios::binary) << e.old_content;
    ASSERT_EQ(::chmod((disk / e.file).c_str(), 0640), 0);
  }
  // 8192 bytes are well under the 20290 bytes of text in the session, so the text export cannot
  // fit beside the old files.
  small.fill(8192);
  // Taken after filling, so the listing includes the filler and any extra name found later was
  // left by an export.
  const std::set<std::string> before = names_in(disk);

  for (const auto& e : exports) {
    SCOPED_TRACE(e.command);
    auto error = host.error_of(e.command, e.args);
    EXPECT_TRUE(error.starts_with(e.error_start)) << error;
    // Comparing the whole content catches a target that was truncated or partly overwritten before
    // the export failed.
    EXPECT_EQ(common::files::read_all(disk / e.file).value(), e.old_content);
    EXPECT_EQ(names_in(disk), before) << "no temporary file stays behind";
  }

  // With room again each export replaces its file whole and keeps its permissions; a
  // new file gets what a plain create gives.
  fs::remove(disk / "filler");
  for (const auto& e : exports) {
    SCOPED_TRACE(e.command);
    auto done = host.call(e.command, e.args);
    ASSERT_TRUE(done) << done.error();
    // The same arguments that failed above now have to replace the content, which shows that the
    // lack of room was the only obstacle.
    EXPECT_NE(common::files::read_all(disk / e.file).value(), e.old_content);
    EXPECT_EQ(mode_of(disk / e.file), 0640u);
  }
  // export_session returns the text in its answer, which gives an independent copy to compare the
  // written file with.
  auto text = host.value_of("export_session", args(R"("format":"txt")"));
  EXPECT_EQ(common::files::read_all(disk / "notes.txt").value(), text["content"].get<std::string>());
  // With the old file gone there are no permissions to carry over, so the export has to choose
  // them: 0666 without the umask bits, which is 0644 under 022.
  fs::remove(disk / "notes.txt");
  ASSERT_TRUE(host.call("export_session_to_path", exports[0].args));
  EXPECT_EQ(mode_of(disk / "notes.txt"), 0666u & ~process_umask());
  // The filler was removed above, so exactly the three targets may remain.
  EXPECT_EQ(names_in(disk), (std::set<std::string>{"notes.txt", "cues.srt", "video.mp4"}));
}

// Refused before anything is opened: a FIFO target would block the export until a
// reader came, a relative one would land in the program's working folder.
TEST(LibraryPaths, ExportTargetsThatAreFifosOrRelativeAreRefusedAtOnce) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const auto id = seed_long_session(host);
  const auto clip = clip_mp4();
  const auto dir = host.config_dir() / "targets";
  fs::create_directories(dir);
  // Three of these serve as export targets, and in.mp4 as the video to read, so both directions
  // meet a FIFO.
  for (const char* name : {"notes.txt", "cues.vtt", "out.mp4", "in.mp4"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
  }

  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  auto args = [&](const std::string& more) { return fmt::format(R"({{"id":"{}",{}}})", id, more); };
  const auto fifo = [&](const char* name) { return (dir / name).string(); };
  // The expected texts are exact and show which side was refused: "failed to write" for a target,
  // "failed to open video" for an input. In each video case only one of the two paths is bad, so
  // the message cannot come from the other.
  const std::vector<Case> cases = {
      {"export_session_to_path", args(fmt::format(R"("format":"md","path":"{}")", fifo("notes.txt"))),
       "failed to write export: not a regular file"},
      {"export_subtitle_to_path", args(fmt::format(R"("format":"vtt","path":"{}")", fifo("cues.vtt"))),
       "failed to write export: not a regular file"},
      {"export_subtitled_video_to_path",
       args(fmt::format(R"("inputPath":"{}","outputPath":"{}","mode":"hard")", clip.string(), fifo("out.mp4"))),
       "failed to write subtitled video: not a regular file"},
      {"export_subtitled_video_to_path",
       args(fmt::format(R"("inputPath":"{}","outputPath":"{}","mode":"soft")", fifo("in.mp4"),
                        (dir / "result.mp4").string())),
       "failed to open video: not a regular file"},
      {"export_subtitled_video_path", args(fmt::format(R"("path":"{}","mode":"soft")", fifo("in.mp4"))),
       "failed to open video: not a regular file"},
      {"export_session_to_path", args(R"("format":"txt","path":"relative-text.txt")"),
       "failed to write export: path is not absolute"},
      {"export_subtitle_to_path", args(R"("format":"srt","path":"./relative.srt")"),
       "failed to write export: path is not absolute"},
      {"export_subtitled_video_to_path",
       args(fmt::format(R"("inputPath":"{}","outputPath":"relative.mp4","mode":"soft")", clip.string())),
       "failed to write subtitled video: path is not absolute"},
      {"export_subtitled_video_to_path",
       args(fmt::format(R"("inputPath":"clip.mp4","outputPath":"{}","mode":"soft")", (dir / "result.mp4").string())),
       "failed to open video: not an absolute path to a local file"},
  };
  // No reader or writer ever opens the FIFOs: an answer at all shows nothing waited on them.
  for (const auto& c : cases) EXPECT_EQ(host.error_of(c.command, c.args), c.error) << c.args;

  // An export that wrote a temporary file and renamed it over the target would leave a regular
  // file here, so the type is checked as well as the name.
  for (const char* name : {"notes.txt", "cues.vtt", "out.mp4", "in.mp4"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((dir / name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name;
  }
  // The four are the FIFOs themselves. result.mp4, the valid target named beside a refused input,
  // must not have been created.
  EXPECT_EQ(names_in(dir).size(), 4u) << "no output and no temporary file";
  // A relative path resolves against the current folder of the process, so that is where a file
  // written by mistake would turn up.
  for (const char* name : {"relative-text.txt", "relative.srt", "relative.mp4"}) {
    EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
  }
}

TEST(LibraryPaths, ImportsReadOnlyLocalRegularFiles) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  // Listens on a local port and counts connections, which turns any attempt to fetch a URL into a
  // number that can be checked at the end.
  test_support::CountingListener listener;
  const auto dir = host.config_dir() / "imports";
  fs::create_directories(dir);
  for (const char* name : {"talk.ogg", "talk.mp3", "talk.wav"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
  }
  // Local files whose content points at the listener: a playlist is read through the
  // file protocol alone.
  for (const char* name : {"playlist.ogg", "playlist.mp3"}) {
    std::ofstream(dir / name) << fmt::format(
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:{}/segment.ts\n#EXT-X-ENDLIST\n",
        listener.port());
  }
  const std::string url = fmt::format("http://127.0.0.1:{}", listener.port());
  const std::string local = "media decoding failed: not an absolute path to a local file";
  const std::string fifo = "media decoding failed: not a regular file";
  // The first six are refused by their form. "concat:" and "file:" are prefixes that ffmpeg
  // understands, and they fail here because the text does not start with a slash, even where the
  // path behind the prefix exists. The last three are absolute and fail on the file type.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {url + "/x.ogg", local},
      {url + "/x.mp3", local},
      {fmt::format("concat:{}|{}", (dir / "playlist.ogg").string(), (dir / "playlist.ogg").string()), local},
      {"concat:a.ogg|a.ogg", local},
      {"file:" + (dir / "playlist.ogg").string(), local},
      {"talk.ogg", local},
      {(dir / "talk.ogg").string(), fifo},
      {(dir / "talk.mp3").string(), fifo},
      {(dir / "talk.wav").string(), fifo},
  };
  // The arguments go through the JSON writer, which escapes whatever characters the path holds.
  for (const auto& [path, error] : refused) {
    EXPECT_EQ(host.error_of("import_media_file_path", common::json::dump_compact(Json{{"path", path}})), error) << path;
  }
  for (const char* name : {"playlist.ogg", "playlist.mp3"}) {
    // These paths are absolute regular files, so they get past the checks above and fail only on
    // their content. Only a refusal is required here, not its wording.
    auto error = host.error_of("import_media_file_path", common::json::dump_compact(Json{{"path", (dir / name).string()}}));
    EXPECT_FALSE(error.empty()) << name;
  }
  // Checked after all the imports, so one count covers the URLs and the playlists together.
  EXPECT_EQ(listener.connections(), 0) << "a decoder reached for the network";
  // No job event may have been sent: a refusal comes as the answer to the call and not as a job
  // that fails later.
  EXPECT_TRUE(host.shell->events_named("transcription-job").empty());
}

// The import commands read only the file the user chose: a playlist, manifest or list
// under a media extension (by path, or uploaded as bytes) is refused without a read of
// the files it names, as is an image; no job starts. An ordinary file still imports.
TEST(LibraryPaths, ImportsReadOnlyTheChosenFile) {
  CommandHost host;
  ASSERT_TRUE(host.started) << host.started.error();
  const auto folder = host.config_dir() / "referring";
  const auto files = test_support::make_referring_files(folder);
  // Watches the folder that holds the files being referred to. It is set up before the first
  // import, so an open by any of the imports below would be listed.
  test_support::OpenWatch watch(folder / "elsewhere");
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    auto error =
        host.error_of("import_media_file_path", common::json::dump_compact(Json{{"path", file.path.string()}}));
    EXPECT_TRUE(error.starts_with("media decoding failed: ")) << error;
    EXPECT_NE(error.find("unsupported media format: "), std::string::npos) << error;
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});

    // The same file again as an upload, where the command gets a name and bytes instead of a path.
    const auto bytes = common::files::read_all(file.path).value();
    Json uploaded{{"fileName", file.path.filename().string()}, {"bytes", Json::array()}};
    // Through unsigned char, a byte such as 0xFF becomes 255 in the array; a signed char would
    // give -1.
    for (unsigned char byte : bytes) uploaded["bytes"].push_back(byte);
    // The upload has to fail with the very text that the path gave, so both commands judge the
    // content alike.
    EXPECT_EQ(host.error_of("import_audio_file", common::json::dump_compact(uploaded)), error);
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  }
  EXPECT_TRUE(host.shell->events_named("transcription-job").empty());

  // A subtitled video made from such a file reads none of the files it names either.
  const auto id_of_session = seed_long_session(host);
  // Three of the files made above, now used as the input video of an export.
  for (const char* name : {"hls.mp4", "dash.mkv", "concat.webm"}) {
    SCOPED_TRACE(name);
    auto error = host.error_of(
        "export_subtitled_video_to_path",
        fmt::format(R"({{"id":"{}","inputPath":"{}","outputPath":"{}","mode":"soft"}})", id_of_session,
                    (folder / name).string(), (host.config_dir() / "video.mp4").string()));
    EXPECT_TRUE(error.starts_with("failed to open video: unsupported media format: ")) << error;
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
    // The refusal must come before the output file is created.
    EXPECT_FALSE(fs::exists(host.config_dir() / "video.mp4"));
  }

  // The file the playlists name, chosen itself.
  auto id = host.call("import_media_file_path",
                      common::json::dump_compact(Json{{"path", (folder / "elsewhere" / "tone.ogg").string()}}));
  ASSERT_TRUE(id) << id.error();
  // The answer is the job's id and comes before the work is finished, so the outcome has to be
  // read from events.
  EXPECT_TRUE(id->get<std::string>().starts_with("job-"));
  // Either ending will do, since the test asks only that the import starts and comes to a close.
  // Waiting for it also keeps the job from still running when the host is destroyed.
  EXPECT_TRUE(CommandHost::wait_until([&] {
    for (const auto& event : host.shell->events_named("transcription-job")) {
      // An event without a type reads as an empty string and is passed over.
      const auto type = event.payload.value("type", "");
      if (type == "completed" || type == "failed") return true;
    }
    return false;
  }, std::chrono::duration_cast<std::chrono::seconds>(test_support::scaled(std::chrono::seconds(120)))));
}

}  // namespace
