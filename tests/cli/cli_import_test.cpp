// Imports a hostile or impatient user makes: files that claim or hold hours of
// audio, a Ctrl-C in the middle, and WAV sample formats beyond the usual.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>

#include <fmt/format.h>

#include "cli_support.hpp"
#include "support/counting_listener.hpp"
#include "support/referring_media.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli_test::run_cli;
using test_support::wav;

fs::path media_dir() {
  auto dir = test_support::test_root() / "media";
  fs::create_directories(dir);
  return dir;
}

fs::path write_media(const std::string& name, const std::string& bytes) {
  auto path = media_dir() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Our entries in the temporary folder.
std::vector<fs::path> temporary_files() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("tallowmere-")) out.push_back(entry.path());
  }
  return out;
}

// The largest resident size of any child (and its children) this process has reaped, in MB.
long children_peak_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss / 1024;
}

// The sample recording's 16-bit samples, `times` over.
std::string speech_pcm(int times) {
  auto pcm = common::files::read_all(test_support::kGoForwardRaw);
  EXPECT_TRUE(pcm);
  std::string out;
  for (int i = 0; i < times; ++i) out += pcm.value_or("");
  return out;
}

TEST(CliImport, FilesClaimingHoursAreRefusedQuicklyAndSmall) {
  // 89 KB of samples at a claimed 1 Hz would be 25 hours at 16 kHz.
  const auto one_hertz = write_media("one-hertz.wav", wav(1, 1, 1, 16, std::string(89'000, '\x10')));
  // Five silent hours in a 3 MB file, and FLAC from a pipe, which declares no length.
  const auto flac = media_dir() / "five-hours.flac";
  auto made = common::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                    "anullsrc=r=8000:cl=mono", "-t", "18000", "-c:a", "flac", "-y", flac.string()});
  ASSERT_TRUE(made && made->status.success());
  const auto mkv = media_dir() / "five-hours.mkv";
  made = common::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                               "anullsrc=r=8000:cl=mono", "-t", "18000", "-c:a", "flac", "-y", mkv.string()});
  ASSERT_TRUE(made && made->status.success());

  struct Case {
    fs::path file;
    std::string reason;
  } cases[] = {
      {one_hertz, "invalid WAV file: sample rate 1 Hz is outside the supported range of 1000 to 384000 Hz"},
      {flac, "audio is longer than the import limit of 4 hours"},
      {mkv, "audio is longer than the import limit of 4 hours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto began = std::chrono::steady_clock::now();
    auto out = run_cli({"transcribe", c.file.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);  // a sanity bound, not a speed goal
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.stderr_text, "error: could not decode " + c.file.string() + ": " + c.reason + "\n");
    EXPECT_TRUE(temporary_files().empty());
  }
  EXPECT_LT(children_peak_mb(), 200);
}

TEST(CliImport, InterruptedTranscriptionLeavesNoTemporaryFile) {
  const auto long_speech = write_media("long.wav", wav(1, 1, 16000, 16, speech_pcm(30)));
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    common::process::SpawnOptions options;
    options.new_process_group = true;  // as a terminal's Ctrl-C reaches the whole job
    auto cli = common::process::Child::spawn({cli_test::cli_program().string(), "transcribe", long_speech.string()},
                                             options);
    ASSERT_TRUE(cli);
    // The samples go to the speech program through a temporary file.
    const auto began = std::chrono::steady_clock::now();
    while (temporary_files().empty() && std::chrono::steady_clock::now() - began < 60s) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(temporary_files().empty());
    ASSERT_EQ(::kill(-cli->pid(), number), 0);
    auto status = cli->wait_for(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, number);  // it still ends as the signal says
    EXPECT_TRUE(temporary_files().empty()) << temporary_files().front();
  }
}

TEST(CliImport, SixtyFourBitFloatWav) {
  auto pcm = speech_pcm(1);
  std::string doubles;
  for (std::size_t i = 0; i + 2 <= pcm.size(); i += 2) {
    auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) | (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
    double sample = value / 32768.0;
    doubles.append(reinterpret_cast<const char*>(&sample), sizeof sample);
  }
  const auto path = write_media("speech-f64.wav", wav(3, 1, 16000, 64, doubles));
  auto out = run_cli({"transcribe", path.string(), "--no-save"});
  EXPECT_EQ(out.status.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, std::string(cli_test::kSpeechText) + "\n");
}

}  // namespace

// A URL or a protocol string typed as the file is a file name in the working folder,
// which does not exist: nothing reaches for the network.
TEST(CliImport, AUrlIsAFileNameInTheWorkingFolder) {
  test_support::CountingListener listener;
  const auto url = fmt::format("http://127.0.0.1:{}", listener.port());
  for (const std::string& typed : {url + "/talk.ogg", url + "/talk.mp3", std::string("concat:a.ogg|a.ogg")}) {
    SCOPED_TRACE(typed);
    auto out = run_cli({"transcribe", typed, "--no-save"}, {.working_dir = media_dir()});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_TRUE(out.stderr_text.starts_with("error: could not decode " + typed + ": ")) << out.stderr_text;
  }
  EXPECT_EQ(listener.connections(), 0);
}

// transcribe reads only the file it is given: a playlist, manifest or list under a media
// extension fails to decode, naming its format, with no open of the files it names;
// nothing is printed or saved. The file they name, given itself, is transcribed.
TEST(CliImport, AFileThatNamesOtherFilesIsRefusedUnread) {
  const auto folder = media_dir() / "referring";
  const auto files = test_support::make_referring_files(folder);
  test_support::OpenWatch watch(folder / "elsewhere");
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    auto out = run_cli({"transcribe", file.path.string()});
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_TRUE(out.stderr_text.starts_with("error: could not decode " + file.path.string() +
                                            ": media decoding failed: "))
        << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("unsupported media format: "), std::string::npos) << out.stderr_text;
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  }
  auto history = run_cli({"history", "--json"});
  EXPECT_EQ(history.stdout_text, "[]\n");

  auto chosen = run_cli({"transcribe", (folder / "elsewhere" / "tone.ogg").string(), "--no-save"});
  EXPECT_EQ(chosen.status.code, 0) << chosen.stderr_text;
}
