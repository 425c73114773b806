// JSON forms of the page-facing records.
#include "records/ui_records.hpp"

namespace records {

namespace json = common::json;

// Writes small status and event records as JSON objects for the pages. Most absent values become
// null, but a summary event leaves the key out, so a reader of that event must test whether the
// key is there.
void to_json(json::Json& out, const ModelStatus& status) {
  out = json::Json::object();
  out["model"] = status.model;
  out["isDownloaded"] = status.is_downloaded;
}

void to_json(json::Json& out, const SummaryEvent& event) {
  out = json::Json::object();
  out["sessionId"] = event.session_id;
  // Already a text here, not a SummaryStatus, so it is passed on unchecked.
  out["status"] = event.status;
  if (event.title) out["title"] = *event.title;
  // Written as a nested object by the to_json of SummaryResult.
  if (event.summary) out["summary"] = *event.summary;
  if (event.error) out["error"] = *event.error;
}

void to_json(json::Json& out, const CaptureLevels& levels) {
  out = json::Json::object();
  out["mic"] = json::from_optional(levels.mic);
  out["system"] = json::from_optional(levels.system);
}

void to_json(json::Json& out, const TranscriptionEngineStatus& status) {
  out = json::Json::object();
  out["id"] = status.id;
  out["label"] = status.label;
  out["isAvailable"] = status.is_available;
  out["unavailableReason"] = json::from_optional(status.unavailable_reason);
}

}  // namespace records
