// An event sink that keeps every event with the moment it arrived and lets a test
// wait until the events it needs are there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/events.hpp"

namespace test_support {

struct TimedEvent {
  std::string name;
  common::json::Json payload;
  std::chrono::steady_clock::time_point at;
};

class WaitingSink final : public common::events::EventSink {
 public:
  void emit(std::string_view name, const common::json::Json& payload) noexcept override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload, std::chrono::steady_clock::now()});
    }
    changed_.notify_all();
    if (on_event) on_event(name, payload);
  }

  std::vector<TimedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<TimedEvent> named(std::string_view name) const {
    std::vector<TimedEvent> out;
    for (auto& event : events()) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  std::size_t count(std::string_view name) const { return named(name).size(); }

  // Waits until `ready` holds for the events so far; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<TimedEvent>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(events_); });
  }
  // Waits for an event named `name` whose payload satisfies `match` (any, without one).
  bool wait_for(std::string_view name, const std::function<bool(const common::json::Json&)>& match = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return wait_until(
        [&](const std::vector<TimedEvent>& events) {
          for (const auto& event : events) {
            if (event.name == name && (!match || match(event.payload))) return true;
          }
          return false;
        },
        timeout);
  }

  // Called on the emitting thread after the event is kept; set before anything emits.
  std::function<void(std::string_view, const common::json::Json&)> on_event;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TimedEvent> events_;
};

}  // namespace test_support
