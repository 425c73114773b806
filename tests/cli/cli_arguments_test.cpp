// The command line as a user types it: exit statuses, streams and line counts.
#include <gtest/gtest.h>

#include "cli_support.hpp"

using cli_test::lines;
using cli_test::run_cli;

// Runs the command line program with many argument lists and checks what a caller can observe:
// exit status, which stream carries the text and what that text contains. Rows expect 0 for
// success, 2 for a usage error and 1 for a well-formed command that fails while running. Later
// tests look more closely at the help output. Rows naming a missing session or an inactive capture
// rely on the test environment having neither.
TEST(CliArguments, Table) {
  enum Stream { None, Out, Err };
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream output;  // where the text goes; the other stream stays empty
    // Rows that leave this out still pass the search, since an empty string is found in any text;
    // they check only the status and the streams.
    const char* contains = "";
  } cases[] = {
      {{}, 2, Err, "transcribe"},
      {{"capture"}, 2, Err, "start"},
      {{"--help"}, 0, Out, "Tallowmere local-first transcription CLI"},
      {{"--version"}, 0, Out, "tallowmere " TALLOWMERE_VERSION},
      {{"capture", "--help"}, 0, Out, "stop"},
      {{"history", "--help"}, 0, Out, "--limit"},
      {{"-h"}, 2, Err},
      {{"frobnicate"}, 2, Err},
      {{"status", "--verbose"}, 2, Err},
      {{"status", "--json=false"}, 2, Err},
      {{"transcribe", "a.wav", "--no-save=0"}, 2, Err},
      {{"history", "--limit", "0x10"}, 2, Err},
      {{"history", "--limit", "+5"}, 2, Err},
      {{"history", "--limit", "-1"}, 2, Err},
      {{"history", "--limit", "4294967296"}, 2, Err},
      {{"history", "--limit", ""}, 2, Err},
      {{"history", "--limit", "0"}, 0, None},
      {{"history", "--limit", "4294967295"}, 0, None},
      {{"transcribe", "a.wav", "--engine", "Apple"}, 2, Err},
      {{"transcribe", "a.wav", "--model", "large"}, 2, Err},
      {{"transcribe"}, 2, Err},
      {{"export"}, 2, Err},
      {{"export", "x", "--format", "JSON"}, 2, Err},
      {{"export", "session-missing"}, 1, Err, "error: "},
      {{"export", "session-missing", "--format", "srt"}, 1, Err, "error: session not found: session-missing"},
      {{"summarize", "session-missing"}, 1, Err, "error: session not found: session-missing"},
      {{"capture", "stop"}, 1, Err, "error: capture recording is not active"},
      {{"transcribe", "/nonexistent/a.wav", "--no-save"}, 1, Err, "error: could not decode /nonexistent/a.wav: "},
  };
  // The limit rows bracket an unsigned 32-bit value: 4294967295 is accepted, one more is refused,
  // as are signs, hex and an empty string.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto out = run_cli(c.args);
    EXPECT_EQ(out.status.code, c.status);
    const std::string& text = c.output == Out ? out.stdout_text : out.stderr_text;
    const std::string& other = c.output == Out ? out.stderr_text : out.stdout_text;
    // Rows with None check that stderr is empty and leave stdout unchecked.
    if (c.output == None) {
      EXPECT_EQ(out.stderr_text, "");
    } else {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(other, "");
      EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    }
    // A failure while running must be exactly one line on stderr; usage errors may take more.
    if (c.status == 1) {
      EXPECT_EQ(lines(out.stderr_text), 1u) << out.stderr_text;
    }
  }
}

TEST(CliArguments, RunIsHiddenFromTheCaptureHelp) {
  auto help = run_cli({"capture", "--help"});
  // This is a plain substring search, so any word containing "run" in the capture help, such as
  // "running", would fail it too.
  EXPECT_EQ(help.stdout_text.find("run"), std::string::npos) << help.stdout_text;
  // Without this, an empty help text would pass the check above.
  EXPECT_NE(help.stdout_text.find("start"), std::string::npos);
}

// Each help names values by the argument's identifier in upper case and gives the
// usage with the program's name in front of the command path.
TEST(CliArguments, HelpTextsNameValuesByTheirIdentifiers) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {{"transcribe", "--help"},
       0,
       {"Usage: tallowmere transcribe [OPTIONS] FILE\n", "  FILE REQUIRED ", "  --language LANGUAGE ",
        "  --engine ENGINE:{whisper,apple}", "  --model MODEL:{tiny,base,small,medium}"}},
      {{"export", "--help"}, 0, {"Usage: tallowmere export [OPTIONS] SESSION_ID\n", "  SESSION_ID REQUIRED ",
                                 "  --format FORMAT:{text,markdown,json,html,srt,vtt}=text"}},
      {{"summarize", "--help"}, 0, {"Usage: tallowmere summarize [OPTIONS] SESSION_ID\n", "  SESSION_ID REQUIRED "}},
      {{"history", "--help"}, 0, {"Usage: tallowmere history [OPTIONS]\n", "  --limit LIMIT=50 "}},
      {{"capture", "stop", "--help"}, 0, {"Usage: tallowmere capture stop [OPTIONS]\n"}},
      {{"capture"}, 2, {"Usage: tallowmere capture [OPTIONS] [SUBCOMMAND]\n"}},
  };
  for (const auto& c : cases) {
    // The modulo keeps the index valid for the single-argument row: 1 % 1 = 0 names "capture"
    // twice.
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    auto out = run_cli(c.args);
    EXPECT_EQ(out.status.code, c.status);
    // A bare "capture" is a usage error, so its usage text arrives on stderr.
    const std::string& help = c.status == 0 ? out.stdout_text : out.stderr_text;
    for (const auto& text : c.shown) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    // Catches a generic upper-case type name shown in place of an identifier; the lower-case
    // "text" among the formats does not match.
    EXPECT_EQ(help.find(" TEXT"), std::string::npos) << help;
  }
}
