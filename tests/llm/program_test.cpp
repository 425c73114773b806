// The language-model program run as a child process: argument lists and input files
// against exact standard output, standard error and exit status.
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Starts the built program from the test binary directory with real files as input, so that
// argument handling, file reading and exit status are checked together. Files are written under
// the test root, the child runs to its end, and its captured output is compared with a table of
// expected bytes; the status answer is also parsed as JSON. The last test starts the child itself
// instead of using the shared helper, because its inputs could block and need a time limit.
fs::path write_file(const std::string& name, const std::string& bytes) {
  fs::path path = test_support::test_root() / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Puts the program's path in front of its own copy of the arguments. If the child cannot be run,
// the failure is recorded and an empty Output is returned, so the caller's comparisons go on
// without reading a missing value.
common::process::Output run_program(std::vector<std::string> args) {
  args.insert(args.begin(), (test_support::bin_dir() / "tallowmere-apple-llm").string());
  auto output = common::process::run(args);
  EXPECT_TRUE(output.has_value());
  return output ? *output : common::process::Output{};
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string stdout_text;
  std::string stderr_text;
  int exit_code;
};

TEST(LlmProgram, CommandLinesAndInputFiles) {
  const std::string text = write_file("notes.txt", "  You: we ship on Friday.\n\n").string();
  const std::string empty = write_file("empty.txt", "").string();
  // The last three escaped bytes are U+2028, the Unicode line separator, so the blank check has to
  // know more than ASCII whitespace.
  const std::string blank = write_file("blank.txt", " \n\t\r\n  \xE2\x80\xA8\n").string();
  // The byte C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it, so the text does not
  // decode.
  const std::string invalid = write_file("invalid.txt", "You: caf\xC3(\xA9\n").string();
  const std::string folder = (test_support::test_root() / "a-folder").string();
  fs::create_directories(folder);
  const std::string missing = (test_support::test_root() / "gone.txt").string();
  const std::string unavailable = "This device does not support Apple Intelligence.\n";
  const std::string status_line =
      "{\"available\":false,\"status\":\"unavailable\",\"reason\":\"This device does not support Apple "
      "Intelligence.\"}\n";

  // Input problems win over the missing model: an empty or absent file is reported as such, and
  // only readable text gets as far as the unavailable message.
  const std::vector<Case> cases = {
      {"no command", {}, "", "Invalid arguments.\n", 1},
      {"unknown command", {"summarize", text}, "", "Invalid arguments.\n", 1},
      {"command in another case", {"Status"}, "", "Invalid arguments.\n", 1},
      {"status", {"status"}, status_line, "", 0},
      {"status ignores further arguments", {"status", "--verbose", "x"}, status_line, "", 0},
      {"extract without a path", {"extract"}, "", "Invalid arguments.\n", 1},
      {"synthesize without a path", {"synthesize"}, "", "Invalid arguments.\n", 1},
      {"missing file", {"extract", missing}, "", "Transcript file not found: " + missing + "\n", 1},
      {"relative missing path kept as passed", {"synthesize", "no/such.txt"}, "",
       "Transcript file not found: no/such.txt\n", 1},
      {"empty file", {"extract", empty}, "", "Transcript is empty.\n", 1},
      {"whitespace-only file", {"synthesize", blank}, "", "Transcript is empty.\n", 1},
      {"directory", {"extract", folder}, "", "Transcript is empty.\n", 1},
      {"invalid UTF-8", {"extract", invalid}, "", "Transcript is empty.\n", 1},
      {"text but no model", {"extract", text}, "", unavailable, 1},
      {"language beginning with --", {"extract", text, "--lang"}, "", unavailable, 1},
      {"language and an extra argument", {"synthesize", text, "ja", "more"}, "", unavailable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = run_program(c.args);
    EXPECT_EQ(output.stdout_text, c.stdout_text);
    EXPECT_EQ(output.stderr_text, c.stderr_text);
    EXPECT_EQ(output.status.code, c.exit_code);
  }
}

TEST(LlmProgram, StatusIsOneJsonLine) {
  auto output = run_program({"status"});
  ASSERT_TRUE(output.status.success());
  // Needed before the next check: for empty output, find and size() - 1 would both give the
  // largest size value and compare equal.
  ASSERT_TRUE(output.stdout_text.ends_with("\n"));
  EXPECT_EQ(output.stdout_text.find('\n'), output.stdout_text.size() - 1);
  auto parsed = common::json::parse(output.stdout_text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["available"], false);
  EXPECT_EQ((*parsed)["status"], "unavailable");
}

}  // namespace

namespace {

// A device that never ends and a FIFO nobody writes to are refused at once, unread,
// and so is a transcript beyond any real one's size.
TEST(LlmProgram, TranscriptsThatAreNotRegularFilesOrTooLargeAreRefused) {
  const auto fifo = test_support::test_root() / "no-writer.fifo";
  // Fails if the path already exists, so the test root must not hold a FIFO from an earlier run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = test_support::test_root() / "large.txt";
  {
    // The enclosing block closes the stream, so the whole file is on disk before the child opens
    // it.
    std::ofstream out(large, std::ios::binary);
    const std::string line(1023, 'a');
    // Each line is 1024 bytes with its line feed, and 65,537 of them make 67,109,888 bytes, 1024
    // above the limit of 64 * 1024 * 1024.
    for (int i = 0; i < 64 * 1024 + 1; ++i) out << line << '\n';
  }
  struct Case {
    std::string input;
    std::string reason;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo.string(), "not a regular file"},
      {large.string(), "larger than 64 MB"},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"extract", "synthesize"}) {
      SCOPED_TRACE(c.input + " " + command);
      // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end. The time
      // limit turns such a hang into a failed check.
      auto out = common::process::run({(test_support::bin_dir() / "tallowmere-apple-llm").string(), command, c.input},
                                      {.timeout = std::chrono::seconds(60)});
      ASSERT_TRUE(out);
      EXPECT_FALSE(out->timed_out);
      EXPECT_EQ(out->status.code, 1);
      EXPECT_EQ(out->stdout_text, "");
      EXPECT_EQ(out->stderr_text, "Transcript file cannot be read: " + c.input + ": " + c.reason + "\n");
    }
  }
}

}  // namespace
