// Small records that exist only to be sent to the pages; never read back.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "records/summary.hpp"

namespace records {

struct ModelStatus {
  std::string model;  // "tiny", "base", "small", "medium"
  bool is_downloaded = false;
};

// The payload of "session-summary". Unlike the other records it leaves absent
// optional keys out instead of writing null.
struct SummaryEvent {
  std::string session_id;
  std::string status;  // a summary status text
  std::optional<std::string> title;
  std::optional<SummaryResult> summary;
  std::optional<std::string> error;
};

// The payload of "capture-level": both keys always written, null when absent.
struct CaptureLevels {
  std::optional<float> mic;
  std::optional<float> system;
};

struct TranscriptionEngineStatus {
  std::string id;     // "apple_speech"
  std::string label;  // "Apple SpeechAnalyzer"
  bool is_available = false;
  std::optional<std::string> unavailable_reason;
};

void to_json(common::json::Json& json, const ModelStatus& status);
void to_json(common::json::Json& json, const SummaryEvent& event);
void to_json(common::json::Json& json, const CaptureLevels& levels);
void to_json(common::json::Json& json, const TranscriptionEngineStatus& status);

}  // namespace records
