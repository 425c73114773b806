// JSON forms of the session records.
#include "records/session.hpp"

namespace records {

namespace json = common::json;

// Converts session modes to and from their stored texts and writes sessions and segments as JSON
// objects with camelCase keys. The conversions between mode and stored text all go through
// kSessionModeTexts, so writing and reading cannot drift apart; the display labels are separate.
// Absent optional fields are written as null, which keeps the set of keys the same for each
// record.
std::string_view to_text(SessionMode mode) { return json::enum_text(mode, kSessionModeTexts); }

std::string_view display_label(SessionMode mode) {
  switch (mode) {
    case SessionMode::Dictation:
      return "Dictation";
    case SessionMode::Capture:
      return "Capture";
    case SessionMode::FileImport:
      return "File Import";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

std::optional<SessionMode> session_mode_from_text(std::string_view text) {
  return json::enum_from_text(text, kSessionModeTexts);
}

void to_json(json::Json& out, SessionMode mode) { out = std::string(to_text(mode)); }

// Unlike session_mode_from_text, which answers an unknown text with an empty optional, this
// returns an error text; the last argument names the type for it.
std::expected<SessionMode, std::string> read_json(const json::Json& value, std::type_identity<SessionMode>) {
  return json::decode_enum(value, kSessionModeTexts, "enum SessionMode");
}

void to_json(json::Json& out, const Session& session) {
  out = json::Json::object();
  out["id"] = session.id;
  out["mode"] = std::string(to_text(session.mode));
  out["engine"] = std::string(to_text(session.engine));
  // Starting from an explicit array makes a session without sources write [] and not null.
  json::Json sources = json::Json::array();
  for (auto source : session.sources) sources.push_back(std::string(audio::contract::to_text(source)));
  out["sources"] = std::move(sources);
  out["createdAt"] = session.created_at;
  out["durationMs"] = json::from_optional(session.duration_ms);
  out["sourcePath"] = json::from_optional(session.source_path);
  out["title"] = json::from_optional(session.title);
  out["summary"] = json::from_optional(session.summary);
  out["summaryStatus"] = json::from_optional(session.summary_status);
}

void to_json(json::Json& out, const Segment& segment) {
  out = json::Json::object();
  out["id"] = segment.id;
  out["sessionId"] = segment.session_id;
  out["source"] = std::string(audio::contract::to_text(segment.source));
  out["startMs"] = segment.start_ms;
  out["endMs"] = segment.end_ms;
  out["text"] = segment.text;
  out["confidence"] = json::from_optional(segment.confidence);
  out["speakerLabel"] = json::from_optional(segment.speaker_label);
}

}  // namespace records
