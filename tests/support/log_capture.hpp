// Records the core's log lines while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace test_support {

// Gathers log lines through a sink that is registered on construction and removed on destruction.
// The sink holds a pointer to the object, so copying is ruled out. One mutex guards the list, and
// readers get a copy of it.
struct LogLine {
  common::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture()
      : id_(common::log::add_sink([this](common::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message)});
        })) {}
  ~LogCapture() { common::log::remove_sink(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  // Must stay the last member: members are initialised in order, and the sink may be called as
  // soon as it is registered, when the mutex and the list must already exist.
  int id_;
};

}  // namespace test_support
