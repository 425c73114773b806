// Drives the fake language-model program that sits beside this test binary.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace summarize_test {

// Scripts the fake program's answers before a run and reads back afterwards what the program was
// given. Both sides share one directory under the test root, which the program finds through the
// environment variable set in the constructor. Runs and answers are numbered from 1, so the second
// queued answer serves the second run.
struct Call {
  std::vector<std::string> args;
  std::string input;
  std::string mode;  // octal permission bits of the input file
};

class FakeHelper {
 public:
  FakeHelper() : dir_(test_support::test_root() / "fake-llm-script") {
    // Clears the answers, call logs and run counter of an earlier instance, so that numbering
    // starts at 1 again on both sides.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("TALLOWMERE_FAKE_LLM_DIR", dir_.c_str(), 1);
  }
  ~FakeHelper() { ::unsetenv("TALLOWMERE_FAKE_LLM_DIR"); }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  // Queues the answer of the next run.
  void answer(const std::string& out, const std::string& err = {}, const std::string& code = "0") {
    const std::string name = "answer-" + std::to_string(++queued_);
    write(name + ".out", out);
    write(name + ".err", err);
    write(name + ".code", code);
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    // The program writes the .args file on a run even when it got no arguments, so the first
    // missing number marks the end.
    for (int n = 1; std::filesystem::exists(dir_ / ("call-" + std::to_string(n) + ".args")); ++n) {
      const std::string call = "call-" + std::to_string(n);
      Call c;
      std::string args = read(call + ".args");
      // Each argument ends with a line break in the log, so an argument must not contain one
      // itself.
      for (std::size_t pos = 0, end; (end = args.find('\n', pos)) != std::string::npos; pos = end + 1) {
        c.args.push_back(args.substr(pos, end - pos));
      }
      // A file that does not exist reads as an empty string, which is what a run without an input
      // file shows here.
      c.input = read(call + ".input");
      c.mode = read(call + ".mode");
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  int queued_ = 0;
};

// Temporary input files of the client still lying in the temporary folder.
inline std::vector<std::filesystem::path> leftover_inputs() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::test_root() / "tmp")) {
    if (entry.path().filename().string().starts_with("tallowmere-summary-")) out.push_back(entry.path());
  }
  return out;
}

}  // namespace summarize_test
