// Sinks behind one mutex; the desktop sinks are spdlog's.
#include "common/log.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace common::log {
namespace {

// The mutex guards both other members. Ids grow and the map is ordered by them, so write() calls
// sinks in the order they were added.
struct Registry {
  std::mutex mutex;
  std::map<int, Sink> sinks;
  int next_id = 1;
};

Registry& registry() {
  // Built on first use, with initialisation that the language makes thread-safe, so logging works
  // even from another file's static initialisers.
  static Registry instance;
  return instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
  }
  return "INFO";
}

int add_sink(Sink sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  int id = r.next_id++;
  r.sinks.emplace(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // An unknown id is ignored. Since write() holds the same mutex, the sink is not running on
  // another thread once this returns.
  r.sinks.erase(id);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& r = registry();
  // Held while the sinks run, so a sink must not call back into this module: the mutex is not
  // recursive.
  std::lock_guard lock(r.mutex);
  for (auto& [id, sink] : r.sinks) {
    try {
      sink(level, target, message);
    } catch (...) {
      // A failing sink never takes the caller down.
    }
  }
}

void install_desktop_logging(const std::filesystem::path& file) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::error_code ec;
  // A failure is ignored here and shows up when the file sink tries to open.
  std::filesystem::create_directories(file.parent_path(), ec);
  try {
    // False appends to an existing log instead of truncating it.
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false));
  } catch (const spdlog::spdlog_ex&) {
    // Without a writable log folder the app still logs to standard output.
  }
  auto logger = std::make_shared<spdlog::logger>("tallowmere", sinks.begin(), sinks.end());
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %l] %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  add_sink([logger](Level level, std::string_view target, std::string_view message) {
    auto spd_level = level == Level::Error  ? spdlog::level::err
                     : level == Level::Warn ? spdlog::level::warn
                                            : spdlog::level::info;
    // The message is passed as an argument, so braces in it are not read as format fields.
    logger->log(spd_level, "[{}] {}", target, message);
  });
}

}  // namespace common::log
