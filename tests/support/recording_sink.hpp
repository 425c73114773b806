// An event sink that keeps every event, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/events.hpp"

namespace test_support {

// Keeps emitted events as text under one mutex and hands them out as copies, so a test can look at
// them while other threads go on emitting.
struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON
};

class RecordingSink final : public common::events::EventSink {
 public:
  void emit(std::string_view name, const common::json::Json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    // Writing the payload out here fixes it as it was when emitted.
    events_.push_back({std::string(name), common::json::dump_compact(payload)});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace test_support
