// JSON forms of the session library's query records.
#include "history/history_store.hpp"

namespace history {

namespace json = common::json;

// Builds the JSON objects of the query results; each overload replaces what the output held with a
// fresh object and leaves nested sessions and segments to their own conversions.
void to_json(json::Json& out, const SessionDetail& detail) {
  out = json::Json::object();
  out["session"] = detail.session;
  // Made an array up front, so that a session without segments gives [] and not null.
  json::Json segments = json::Json::array();
  for (const auto& segment : detail.segments) segments.push_back(segment);
  out["segments"] = std::move(segments);
}

void to_json(json::Json& out, const SearchResult& result) {
  out = json::Json::object();
  out["segment"] = result.segment;
  out["session"] = result.session;
  out["snippet"] = result.snippet;
}

void to_json(json::Json& out, const SessionPreview& preview) {
  out = json::Json::object();
  out["session"] = preview.session;
  out["preview"] = preview.preview;
  out["segmentCount"] = preview.segment_count;
}

}  // namespace history
