// A stand-in for the desktop program around the capture commands, for tests and
// figures that need the app as a process of its own: it starts a two-source capture
// with live subtitles on the default devices, prints one JSON line, and then either
// records until it is killed (SECONDS 0) or records SECONDS, prints the CPU used by
// itself and by its programs over that time, stops into a job and waits for it.
//
// Usage: tallowmere-test-capture-app DATABASE SECONDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "app/capture_commands.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/proc_stat.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The programs we started, with the CPU each has used so far.
json::Json children_cpu() {
  json::Json out = json::Json::array();
  for (long pid : test_support::child_processes(::getpid())) {
    std::ifstream cmdline_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    std::istringstream words(cmdline);
    std::string program, command;
    words >> program >> command;
    json::Json child = json::Json::object();
    child["pid"] = pid;
    child["command"] = command;  // "record" or "live"
    child["cpuSeconds"] = test_support::proc_stat(pid).value_or(test_support::ProcStat{}).cpu_seconds;
    out.push_back(child);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tallowmere-test-capture-app DATABASE SECONDS\n");
    return 2;
  }
  auto store = history::HistoryStore::open_at(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  const int seconds = std::stoi(argv[2]);
  auto shell = std::make_shared<platform::fake::FakeShell>();
  state::AppHandle app{std::make_shared<state::AppState>(std::nullopt, std::move(*store), settings::AppSettings::defaults()),
                       std::make_shared<platform::shell::ShellEventSink>(shell)};
  app::CaptureContext context{app, *shell};

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto wall_from = std::chrono::steady_clock::now();
  auto started = app::capture_commands::start_capture_recording(context, {"both", true});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto status = app::capture_commands::get_capture_recording_status(context);
  json::Json line = json::Json::object();
  line["start"] = *started;
  line["micStartedAt"] = (*status)["micStartedAt"];
  auto folder = app::capture_commands::active_recovery_dir(*app.state);
  line["recoveryDir"] = folder ? json::Json(folder->string()) : json::Json(nullptr);
  line["pid"] = ::getpid();
  std::cout << json::dump_compact(line) << std::endl;

  if (seconds == 0) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_from).count();
  json::Json figures = json::Json::object();
  figures["wallSeconds"] = wall;
  figures["cpuSeconds"] = cpu_seconds(after) - cpu_seconds(before);
  figures["children"] = children_cpu();

  auto job = app::capture_commands::stop_capture_recording(context);
  figures["job"] = job ? *job : json::Json(job.error());
  if (job) {
    for (int i = 0; i < 12000; ++i) {
      if (!*app.state->active_job.lock()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::cout << json::dump_compact(figures) << std::endl;
  return 0;
}
