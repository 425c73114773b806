// The model-hosting server of model_server.py on 127.0.0.1, for the tests that download
// models: its routes, rewritten while it runs, and the log of the paths it was asked for.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_env.hpp"
#include "transcribe/download.hpp"

namespace whisper_test {

// The server of model_server.py with its routes and request log.
class ModelServer {
 public:
  // The order matters: the routes and an empty log are on disk before the server is started with
  // their paths. The constructor returns only once the port has been read, so base_url() and
  // source() are valid from then on.
  explicit ModelServer(common::json::Json routes) : dir_(test_support::test_root() / ("server-" + std::to_string(next_id_++))) {
    std::filesystem::create_directories(dir_);
    set_routes(std::move(routes));
    std::ofstream(log_path()).flush();
    // Stdout is piped because the port arrives on it; stderr is inherited so that Python errors
    // show up in the test output.
    auto child = common::process::Child::spawn(
        {"python3", (test_support::test_source_dir() / "whisper" / "model_server.py").string(),
         (dir_ / "routes.json").string(), log_path().string()},
        {.stdout_mode = common::process::Stream::Pipe, .stderr_mode = common::process::Stream::Inherit});
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    port_ = read_port();
  }

  void set_routes(const common::json::Json& routes) {
    auto written = common::files::write_atomically(dir_ / "routes.json", common::json::dump_compact(routes));
    if (!written) throw std::runtime_error(written.error());
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The owner given here must match the "/owner/" prefix in model_route().
  transcribe::download::ModelSource source() const { return {"http://127.0.0.1:" + std::to_string(port_), "owner"}; }
  static std::string model_route(const char* file) { return std::string("/owner/whisper.cpp/resolve/main/") + file; }
  static std::string vad_route() { return "/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin"; }

  // Reads the log afresh on each call, so the result is a snapshot with one entry per line.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path log_path() const { return dir_ / "requests.log"; }

  // Collects output until a full line is there, since a read may return only part of it. Waiting
  // in 200 ms slices lets the 20 s deadline be checked even when the server stays silent.
  int read_port() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      pollfd fd{child_->stdout_fd(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&fd, 1, 200) < 0) break;
      // A hang-up goes on to read(), which returns 0 once the pipe is drained and ends the loop
      // early if the server died.
      if (!(fd.revents & (POLLIN | POLLHUP))) continue;
      char buffer[64];
      ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    if (line.find('\n') == std::string::npos) throw std::runtime_error("model server did not start");
    // stoi stops at the newline: "8123\n" gives 8123.
    return std::stoi(line);
  }

  // Gives each server in the process its own folder: server-0, server-1 and so on.
  static inline int next_id_ = 0;
  std::filesystem::path dir_;
  std::optional<common::process::Child> child_;  // killed and reaped when the test ends
  int port_ = 0;
};

}  // namespace whisper_test
