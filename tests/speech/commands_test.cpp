// The speech program's command line: exact bytes on both streams and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "speech_fixtures.hpp"

using speech_test::run_program;

namespace {

// One row of the table. The arguments follow the program path, env holds NAME=value entries for
// the child, and out, err and status are compared whole, so one stray newline or warning on either
// stream fails the row.
struct Case {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<std::string> env;
  std::string out;
  std::string err;
  int status;
};

// Shared by the rows that the installed model answers. The locale is spelled with "_" here, while
// supported-locales prints the same locale with "-".
constexpr const char* kInstalled = "{\"available\":true,\"status\":\"installed\",\"locale\":\"en_US\"}\n";

// Returns the environment entry for a models folder that exists but holds nothing, so the rows
// using it test "no model found" and not "no such folder". Keep other helpers from writing into
// this folder.
std::string missing_models() {
  auto dir = speech_test::work_dir() / "no-models";
  std::filesystem::create_directories(dir);
  return "TALLOWMERE_SPEECH_MODEL_DIR=" + dir.string();
}

// A models folder with a second English locale beside the installed one, both
// pointing at the same model files.
std::string two_models() {
  namespace fs = std::filesystem;
  auto dir = speech_test::work_dir() / "two-models";
  const fs::path installed = "/usr/share/pocketsphinx/model/en-us";
  // The locale's name is repeated in its folder and in all three links: en-gb gives en-gb/en-gb,
  // en-gb/en-gb.lm.bin and en-gb/cmudict-en-gb.dict. Only the names differ between the two
  // locales, as both lead to the en-us files.
  for (std::string name : {"en-us", "en-gb"}) {
    fs::create_directories(dir / name);
    // The table calls this function twice, and the second time the links are already there. The
    // overloads that take an error code let that pass, where the throwing ones would end the test.
    std::error_code ignored;
    fs::create_directory_symlink(installed / "en-us", dir / name / name, ignored);
    fs::create_symlink(installed / "en-us.lm.bin", dir / name / (name + ".lm.bin"), ignored);
    fs::create_symlink(installed / "cmudict-en-us.dict", dir / name / ("cmudict-" + name + ".dict"), ignored);
  }
  // The row for supported locales expects just en-GB and en-US, so a folder must not count as a
  // model merely because it exists.
  fs::create_directories(dir / "fr-fr");  // incomplete: no model files
  return "TALLOWMERE_SPEECH_MODEL_DIR=" + dir.string();
}

}  // namespace

TEST(SpeechCommands, AnswersAndErrorsAreExact) {
  // The input files are written before the table is built, because the rows hold their paths as
  // plain strings.
  const std::string go = speech_test::write_f32("go.f32", speech_test::go_forward_samples()).string();
  // Six bytes are one whole float and half of a second one, so the length check has to refuse the
  // file.
  const std::string torn = speech_test::write_bytes("torn.f32", std::string(6, '\0')).string();
  const std::string empty = speech_test::write_bytes("empty.f32", "").string();
  // Four zero bytes are exactly one sample of 0.0, the shortest input that the length check
  // accepts.
  const std::string one = speech_test::write_bytes("one.f32", std::string(4, '\0')).string();
  const std::string second = speech_test::write_f32("second.f32", std::vector<float>(16000, 0.0f)).string();
  // At 16 samples to the millisecond, fifteen samples last 0.9375 ms. The row expects 0, so the
  // duration is rounded down and not to the nearest.
  const std::string fifteen = speech_test::write_f32("fifteen.f32", std::vector<float>(15, 0.0f)).string();
  // Nothing creates this file. One row pairs it with an unsupported language and expects the
  // language error, which proves that the language is checked before the file is opened.
  const std::string missing = (speech_test::work_dir() / "missing.f32").string();
  // No German model is installed, so a row with this environment and no language argument shows
  // the fallback to the installed model. An explicit de-DE gets no such fallback and is reported
  // as unsupported.
  const std::string german = "LC_ALL=de_DE.UTF-8";
  const std::string invalid = "Invalid helper arguments.\n";
  // Without recognised speech the result has neither detectedLanguage nor detectionConfidence,
  // though text and segments are still written as empty values.
  const std::string silence_result = "{\"type\":\"result\",\"text\":\"\",\"segments\":[]}\n";
  // The segment appears twice, first as a line of its own and then inside the result, and both
  // must carry the same times and text. The three contextual string rows expect these lines too,
  // so the flag must not change the answer for this recording.
  const std::string go_lines =
      "{\"type\":\"duration\",\"ms\":2786}\n"
      "{\"type\":\"segment\",\"segment\":{\"startMs\":460,\"endMs\":2120,\"text\":\"go forward ten meters\"}}\n"
      "{\"type\":\"result\",\"text\":\"go forward ten meters\",\"segments\":[{\"startMs\":460,\"endMs\":2120,"
      "\"text\":\"go forward ten meters\"}],\"detectedLanguage\":\"en\",\"detectionConfidence\":0.95}\n";

  // Some rows check a rule through their choice of input. For de-AT.UTF-8 the answer names
  // de_AT.UTF_8, so every "-" is replaced, even the one after the dot. For the language list
  // fr_FR:en_US:en_GB:de the answer is a single "en": the two English entries share one code, and
  // fr and de do not appear. The helpers called inside the table make their folders while it is
  // being built, before the first program run.
  const std::vector<Case> cases = {
      {"no arguments", {}, {}, "", invalid, 1},
      {"unknown command", {"frobnicate"}, {}, "", invalid, 1},
      {"command words are case-sensitive", {"Status"}, {}, "", invalid, 1},
      {"transcribe without a path", {"transcribe"}, {}, "", invalid, 1},
      {"decode without a path", {"decode"}, {}, "", invalid, 1},
      {"status for a locale without a model falls back to the installed one", {"status"}, {german}, kInstalled, "", 0},
      {"status with an empty language", {"status", ""}, {german}, kInstalled, "", 0},
      {"status with a language; later arguments are ignored", {"status", "en-US", "extra"}, {}, kInstalled, "", 0},
      {"status with a base language", {"status", "en"}, {}, kInstalled, "", 0},
      {"status for an unsupported language",
       {"status", "de-DE"},
       {},
       "{\"available\":false,\"status\":\"unsupported\",\"reason\":\"Apple SpeechTranscriber does not support "
       "locale de_DE.\"}\n",
       "",
       0},
      {"an unsupported locale is named as asked, with \"_\" for \"-\" and nothing else changed",
       {"status", "zh-Hant-TW"},
       {},
       "{\"available\":false,\"status\":\"unsupported\",\"reason\":\"Apple SpeechTranscriber does not support "
       "locale zh_Hant_TW.\"}\n",
       "",
       0},
      {"an unsupported locale keeps its case",
       {"status", "EN-gb"},
       {},
       "{\"available\":false,\"status\":\"unsupported\",\"reason\":\"Apple SpeechTranscriber does not support "
       "locale EN_gb.\"}\n",
       "",
       0},
      {"status without any model",
       {"status", "en-US"},
       {missing_models()},
       "{\"available\":false,\"status\":\"unsupported\",\"reason\":\"Apple SpeechTranscriber is not available on "
       "this device.\"}\n",
       "",
       0},
      {"status picks the model of the region", {"status", "en-GB"}, {two_models()},
       "{\"available\":true,\"status\":\"installed\",\"locale\":\"en_GB\"}\n", "", 0},
      {"supported locales are sorted by code point; extra arguments change nothing",
       {"supported-locales", "extra"}, {two_models()}, "[\"en-GB\",\"en-US\"]\n", "", 0},
      {"supported locales of the system", {"supported-locales"}, {}, "[\"en-US\"]\n", "", 0},
      {"preferred languages keep the user's order, once per code",
       {"preferred-languages"},
       {"LANGUAGE=fr_FR:en_US:en_GB:de", "LC_ALL=fr_FR.UTF-8"},
       "[\"en\"]\n",
       "",
       0},
      {"transcribe without any model", {"transcribe", go}, {missing_models()}, "",
       "Apple SpeechTranscriber is not available on this device.\n", 1},
      {"transcribe with an unsupported language fails before reading the file",
       {"transcribe", missing, "pt-BR"}, {}, "", "Apple SpeechTranscriber does not support locale pt_BR.\n", 1},
      {"transcribe names an unsupported locale as asked", {"transcribe", go, "de-AT.UTF-8"}, {}, "",
       "Apple SpeechTranscriber does not support locale de_AT.UTF_8.\n", 1},
      {"transcribe a file whose length is not a multiple of four", {"transcribe", torn}, {}, "",
       "Invalid audio input.\n", 1},
      {"transcribe an empty file", {"transcribe", empty}, {}, "", "Invalid audio input.\n", 1},
      {"transcribe a missing file", {"transcribe", missing}, {}, "", missing + ": No such file or directory\n", 1},
      {"transcribe one sample", {"transcribe", one}, {}, "{\"type\":\"duration\",\"ms\":0}\n" + silence_result, "", 0},
      {"transcribe fifteen samples", {"transcribe", fifteen}, {},
       "{\"type\":\"duration\",\"ms\":0}\n" + silence_result, "", 0},
      {"transcribe a second of silence", {"transcribe", second}, {},
       "{\"type\":\"duration\",\"ms\":1000}\n" + silence_result, "", 0},
      {"transcribe with a language and contextual strings",
       {"transcribe", go, "en-US", "--contextual-strings", "forward\n\nmeters\n"}, {}, go_lines, "", 0},
      {"transcribe with contextual strings right after the path",
       {"transcribe", go, "--contextual-strings", "forward"}, {german}, go_lines, "", 0},
      {"transcribe with the flag as the last argument", {"transcribe", go, "--contextual-strings"}, {}, go_lines, "",
       0},
      {"decode a missing file", {"decode", missing}, {}, "", "Could not decode the media file: file not found\n", 1},
  };

  // The checks are EXPECT and not ASSERT, so a failing row still reports both streams and the
  // status, and the rows after it run as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_program(c.arguments, c.env);
    EXPECT_EQ(out.stdout_text, c.out);
    EXPECT_EQ(out.stderr_text, c.err);
    EXPECT_EQ(out.status.code, c.status);
  }
}

// A device that never ends and a FIFO nobody writes to are refused at once, unread.
TEST(SpeechCommands, InputsThatAreNotRegularFilesAreRefused) {
  // Opening a FIFO for reading normally blocks until a writer opens it, so a program that opened
  // this one in the usual way would hang. mkfifo fails when the name is already taken, so this
  // test needs a work folder without a FIFO from an earlier run.
  const auto fifo = speech_test::work_dir() / "no-writer.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& input : {std::string("/dev/zero"), fifo.string()}) {
    SCOPED_TRACE(input);
    // The two commands word the refusal differently: transcribe puts the path in front, while
    // decode uses its usual prefix and leaves the path out.
    struct Expected {
      std::string command;
      std::string err;
    } cases[] = {
        {"transcribe", input + ": not a regular file\n"},
        {"decode", "Could not decode the media file: not a regular file\n"},
    };
    for (const auto& c : cases) {
      // This bypasses run_program, which sets no time limit. Reading /dev/zero or waiting on the
      // FIFO would never end by itself, and the limit turns such a hang into a failed check.
      auto out = common::process::run({speech_test::program().string(), c.command, input},
                                      {.timeout = std::chrono::seconds(60)});
      // An ASSERT is needed because the lines below dereference the result.
      ASSERT_TRUE(out);
      EXPECT_FALSE(out->timed_out);
      EXPECT_EQ(out->status.code, 1);
      EXPECT_EQ(out->stdout_text, "");
      EXPECT_EQ(out->stderr_text, c.err);
    }
  }
}
