// How the core tells the pages what happened: named events with JSON payloads.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace common::events {

// Implementations must never block: events are sent while long-held locks are
// held (a Whisper job emits under the transcriber lock for minutes) and the thread
// that delivers them to the pages may itself be waiting for such a lock.
// A failure to deliver is ignored.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const json::Json& payload) noexcept = 0;
};

// Drops every event (the command-line program has no pages).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) noexcept override {}
};

}  // namespace common::events
