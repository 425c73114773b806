// A stand-in for tallowmere-apple-llm in the summarizer's tests. Each run logs its
// arguments and its input file into $TALLOWMERE_FAKE_LLM_DIR and answers with the next
// queued answer there: answer-<n>.out, answer-<n>.err and answer-<n>.code ("kill" ends
// the run by SIGKILL).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Plays one run of the scripted program. A counter file in the shared directory gives the run its
// number, which names both the log files it writes and the answer it plays back. The call is
// logged before the answer is looked up, so a run without a queued answer still shows up in the
// log. The counter is read and rewritten without a lock, so runs must follow one another.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("TALLOWMERE_FAKE_LLM_DIR");
  if (!dir_env || !*dir_env) {
    std::cerr << "fake helper: TALLOWMERE_FAKE_LLM_DIR is not set\n";
    return 2;
  }
  const fs::path dir = dir_env;
  int n = 1;
  // Without a counter file this is run 1; a file holding "2" makes this run 3.
  if (fs::exists(dir / "count")) n = std::stoi(slurp(dir / "count")) + 1;
  spit(dir / "count", std::to_string(n));

  const std::string call = "call-" + std::to_string(n);
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  spit(dir / (call + ".args"), args);
  if (argc > 2) {
    struct stat info {};
    // If the input path cannot be read by stat, neither .input nor .mode is written.
    if (::stat(argv[2], &info) == 0) {
      spit(dir / (call + ".input"), slurp(argv[2]));
      std::ostringstream mode;
      mode << std::oct << (info.st_mode & 0777);
      spit(dir / (call + ".mode"), mode.str());
    }
  }

  const std::string answer = "answer-" + std::to_string(n);
  const bool queued = fs::exists(dir / (answer + ".out")) || fs::exists(dir / (answer + ".err")) ||
                      fs::exists(dir / (answer + ".code"));
  if (!queued) {
    std::cerr << "fake helper: no answer queued for run " << n << "\n";
    return 3;
  }
  // Flushed at once because SIGKILL below ends the process without emptying stream buffers.
  std::cout << slurp(dir / (answer + ".out")) << std::flush;
  std::cerr << slurp(dir / (answer + ".err")) << std::flush;
  const std::string code = slurp(dir / (answer + ".code"));
  if (code == "kill") ::kill(::getpid(), SIGKILL);
  // An empty or missing .code file counts as success.
  return code.empty() ? 0 : std::stoi(code);
}
