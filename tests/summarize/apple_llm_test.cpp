// The language-model program client against a scripted fake program: command lines,
// the temporary input file, classification of failures and the status answer.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/companion.hpp"
#include "fake_helper.hpp"
#include "summarize/apple_llm.hpp"

namespace {

namespace fs = std::filesystem;
namespace llm = summarize::apple_llm;
using summarize::SummarizeError;
using summarize_test::FakeHelper;

// Runs the language-model client against FakeHelper, which is loaded with answers (output, error
// text, exit code) and records each call. The client's calls use up the answers in the order they
// were queued, so the two orders must match. The tests then compare the returned value or error,
// and the recorded arguments and input, with what is expected. The last test needs no answers, as
// it only looks for the program on disk.
TEST(AppleLlmClient, CommandLineAndInputFile) {
  FakeHelper fake;
  fake.answer("{\"topics\":[]}\n");
  fake.answer("second");
  fake.answer("");
  auto with_language = llm::run("extract", "You: caf\u00e9 \u65e5\u672c", std::string("ja"));
  ASSERT_TRUE(with_language.has_value()) << with_language.error().text;
  EXPECT_EQ(*with_language, "{\"topics\":[]}\n");
  // An empty language counts as none: this call is expected to have two arguments, like the one
  // with nullopt, and not an empty third.
  auto empty_language = llm::run("synthesize", "- a: b", std::string(""));
  ASSERT_TRUE(empty_language.has_value());
  EXPECT_EQ(*empty_language, "second");
  auto no_language = llm::run("extract", "x", std::nullopt);
  ASSERT_TRUE(no_language.has_value());
  EXPECT_EQ(*no_language, "");  // an empty answer is returned as it is; its reader fails later

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[0], "extract");
  // The text travels in a file, and only its path is on the command line. The fake keeps the
  // content and mode it saw, since the file itself is gone after the run.
  const fs::path input = calls[0].args[1];
  EXPECT_TRUE(input.is_absolute());
  EXPECT_EQ(input.parent_path(), test_support::test_root() / "tmp");
  EXPECT_TRUE(std::regex_match(input.filename().string(), std::regex("tallowmere-summary-[0-9]+\\.txt")));
  EXPECT_EQ(calls[0].args[2], "ja");
  EXPECT_EQ(calls[0].input, "You: caf\u00e9 \u65e5\u672c");
  // Only the owner may read or write the transcript file.
  EXPECT_EQ(calls[0].mode, "600");
  EXPECT_EQ(calls[1].args.size(), 2u);
  EXPECT_EQ(calls[1].args[0], "synthesize");
  EXPECT_EQ(calls[1].input, "- a: b");
  EXPECT_EQ(calls[2].args.size(), 2u);
  // No input file remains after the three runs; the test of failed runs checks the same.
  EXPECT_TRUE(summarize_test::leftover_inputs().empty());
}

TEST(AppleLlmClient, FailedRunsAreClassified) {
  struct Case {
    const char* name;
    std::string err;
    std::string code;
    SummarizeError expected;
  };
  // The error text decides the class, not the exit code: code 1 appears with both unavailable and
  // failed. Matching ignores letter case, while the message keeps its own case and loses only the
  // surrounding whitespace. A blank message gets a fixed text, and the byte 0xFF, which is never
  // valid in UTF-8, becomes U+FFFD.
  const std::vector<Case> cases = {
      {"device", "This device does not support Apple Intelligence.\n", "1",
       SummarizeError::unavailable("This device does not support Apple Intelligence.")},
      {"old system", "Apple Foundation Models requires macOS 26.0 or later.", "1",
       SummarizeError::unavailable("Apple Foundation Models requires macOS 26.0 or later.")},
      {"downloading, other letter case", "  The model is STILL Downloading\n", "1",
       SummarizeError::unavailable("The model is STILL Downloading")},
      {"turned off", "Enable Apple Intelligence in System Settings to generate summaries.\n", "1",
       SummarizeError::unavailable("Enable Apple Intelligence in System Settings to generate summaries.")},
      {"empty transcript is a failure", "Transcript is empty.\n", "1", SummarizeError::failed("Transcript is empty.")},
      {"missing file", "Transcript file not found: /x\n", "1", SummarizeError::failed("Transcript file not found: /x")},
      {"silent failure", "", "1", SummarizeError::failed("Apple Foundation Models helper failed.")},
      {"blank failure", " \n\t", "2", SummarizeError::failed("Apple Foundation Models helper failed.")},
      {"invalid bytes replaced", "bad \xFF byte\n", "1", SummarizeError::failed("bad \uFFFD byte")},
      {"ended by a signal", "", "kill", SummarizeError::failed("Apple Foundation Models helper failed.")},
  };
  FakeHelper fake;
  // Each failing run also prints JSON, which must be ignored. All answers are queued first, in the
  // order in which the next loop uses them.
  for (const auto& c : cases) fake.answer("{\"ignored\":true}", c.err, c.code);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = llm::run("extract", "You: hello", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
  // One call for each case shows that a failed run is not tried again.
  EXPECT_EQ(fake.calls().size(), cases.size());
  EXPECT_TRUE(summarize_test::leftover_inputs().empty());
}

TEST(AppleLlmClient, StatusAnswers) {
  FakeHelper fake;
  // The unknown field "extra" must not make the answer invalid.
  fake.answer("{\"available\":true,\"status\":\"available\",\"extra\":[1]}\n");
  fake.answer("{\"available\":false,\"status\":\"unavailable\"}");
  // The same answer is queued twice because availability() and unavailable_reason() each start the
  // program once.
  fake.answer("{\"available\":false,\"status\":\"unavailable\"}");
  fake.answer("{\"available\":\"no\",\"status\":\"unavailable\"}");
  fake.answer("{\"available\":false,\"status\":\"unavailable\"} trailing");
  fake.answer("", "Apple Foundation Models requires macOS 26.0 or later.\n", "1");

  auto available = llm::availability();
  ASSERT_TRUE(available.has_value()) << available.error();
  EXPECT_TRUE(available->available);
  EXPECT_EQ(available->status, "available");
  EXPECT_FALSE(available->reason.has_value());

  auto without_reason = llm::availability();
  ASSERT_TRUE(without_reason.has_value()) << without_reason.error();
  EXPECT_FALSE(without_reason->reason.has_value());
  // Without a reason in the answer, a fixed sentence is used.
  EXPECT_EQ(llm::unavailable_reason(), "Apple Intelligence is unavailable.");

  auto wrong_kind = llm::availability();
  ASSERT_FALSE(wrong_kind.has_value());
  // A wrong type is an error and is not read as false.
  EXPECT_TRUE(wrong_kind.error().starts_with("invalid summary status response: invalid type: string \"no\""))
      << wrong_kind.error();
  auto trailing = llm::availability();
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with("invalid summary status response: ")) << trailing.error();
  // Text after the JSON object makes the whole answer invalid, and the message tells the position.
  EXPECT_NE(trailing.error().find("line 1"), std::string::npos) << trailing.error();
  // A failing status run gives its message, not classified.
  EXPECT_EQ(llm::unavailable_reason(), "Apple Foundation Models requires macOS 26.0 or later.");

  // Status runs pass just this one word, with no input file or language.
  for (const auto& call : fake.calls()) EXPECT_EQ(call.args, std::vector<std::string>{"status"});
}

TEST(AppleLlmClient, LocatesTheProgramBesideTheExecutable) {
  const fs::path folder = test_support::test_root() / "app";
  fs::create_directories(folder);
  const auto& program = common::companion::kLanguageModelProgram;
  auto not_found = common::companion::locate_in(program, folder);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error(), "Apple Foundation Models helper is not bundled.");

  fs::create_symlink(folder / "nowhere", folder / "tallowmere-apple-llm");  // a dangling link is no program
  // With the plain name dangling, the search must go on to the name with the platform suffix. An
  // empty file is enough to be found.
  std::ofstream(folder / "tallowmere-apple-llm-aarch64-apple-darwin") << "";
  EXPECT_EQ(common::companion::locate_in(program, folder).value(), folder / "tallowmere-apple-llm-aarch64-apple-darwin");
  // Removes the link itself. Otherwise the next stream would write through it and create "nowhere"
  // instead of a file with the plain name.
  fs::remove(folder / "tallowmere-apple-llm");
  std::ofstream(folder / "tallowmere-apple-llm") << "";
  // Both names exist now, and the plain one wins.
  EXPECT_EQ(common::companion::locate_in(program, folder).value(), folder / "tallowmere-apple-llm");

  auto beside_tests = llm::helper_path();
  ASSERT_TRUE(beside_tests.has_value());
  EXPECT_EQ(beside_tests->filename(), "tallowmere-apple-llm");
}

}  // namespace
