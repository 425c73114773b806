// Entry point of tallowmere-apple-llm: one command per run, answered on standard output.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "tallowmere_apple_llm.hpp"

namespace {

struct ProcessStreams final : apple_llm::Streams {
  // The write result is dropped on purpose, so a closed output does not stop the run or change its
  // exit code.
  void write_out(std::string_view bytes) override { (void)common::files::write_fd(1, bytes); }
  void write_err(std::string_view bytes) override { (void)common::files::write_fd(2, bytes); }
};

}  // namespace

int main(int argc, char** argv) {
  ProcessStreams streams;
  try {
    // Skips the program name; with argc at 0 the range is empty and does not start past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto backend = apple_llm::make_platform_backend();
    return apple_llm::TallowmereAppleLLM::main(args, *backend, streams);
  } catch (const std::exception& error) {
    // Reached by exceptions derived from std::exception, including one thrown while the arguments
    // are copied; the exit code is then 1.
    streams.write_err(std::string(error.what()) + "\n");
    return 1;
  }
}
