// Printers of the command-line program.
#include "output.hpp"

#include <fmt/format.h>

namespace cli::output {

namespace json = common::json;

// Turns sessions, summaries, status reports and transcriptions into the text or JSON that the
// commands print. The to_json overloads and transcription_record build JSON values, and
// to_pretty_json renders them, turning an exception from the dump into an error string. The
// plain-text side consists of formatters that return strings, with print_status_text and
// print_transcription writing to streams the caller may replace. Nothing here keeps state between
// calls.
std::expected<std::string, std::string> to_pretty_json(const json::Json& value) {
  try {
    return json::dump_pretty(value);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("could not serialize: {}", error.what()));
  }
}

// The fields are joined by tabs and the row has no line end, so the caller adds it.
std::string format_session_row(const records::Session& session) {
  using records::SessionMode;
  const char* mode = session.mode == SessionMode::Dictation ? "Dictation"
                     : session.mode == SessionMode::Capture ? "Capture"
                                                            : "FileImport";
  std::string duration = "-";
  if (session.duration_ms) {
    auto ms = *session.duration_ms;
    // Minutes are not carried into hours and part seconds are cut off: 3725900 ms gives 62:05, and
    // 0 ms gives 0:00, unlike the "-" of a session without a duration.
    duration = fmt::format("{}:{:02}", ms / 60000, (ms / 1000) % 60);
  }
  return fmt::format("{}\t{}\t{}\t{}", session.id, session.created_at, mode, duration);
}

// Title and summary text are always written, while a list without entries loses its heading too.
// Each heading starts with a line break, which leaves a blank line before it.
std::string format_summary(const records::SummaryResult& summary) {
  std::string text = fmt::format("{}\n\n{}\n", summary.title, summary.summary);
  if (!summary.topics.empty()) {
    text += "\nTopics:\n";
    for (const auto& topic : summary.topics) text += fmt::format("  - {}: {}\n", topic.topic, topic.notes);
  }
  if (!summary.decisions.empty()) {
    text += "\nDecisions:\n";
    for (const auto& decision : summary.decisions) text += fmt::format("  - {}\n", decision);
  }
  if (!summary.action_items.empty()) {
    text += "\nAction items:\n";
    for (const auto& item : summary.action_items) {
      text += item.owner ? fmt::format("  - [{}] {}\n", *item.owner, item.text) : fmt::format("  - {}\n", item.text);
    }
  }
  return text;
}

// The recorder writes this same record to capture.json, so renaming a key changes the state file
// as well as the printed JSON.
void to_json(json::Json& out, const CaptureState& state) {
  out = json::Json::object();
  out["pid"] = state.pid;
  out["startedAt"] = state.started_at;
}

void to_json(json::Json& out, const AppleSpeechAvailability& availability) {
  out = json::Json::object();
  out["available"] = availability.available;
  out["reason"] = json::from_optional(availability.reason);
}

void to_json(json::Json& out, const StatusOutput& status) {
  out = json::Json::object();
  out["captureRecording"] = json::from_optional(status.capture_recording);
  out["engine"] = status.engine;
  out["model"] = status.model;
  out["language"] = json::from_optional(status.language);
  // Starting from an array keeps the value a list, [] rather than null, when there are no models.
  json::Json models = json::Json::array();
  for (const auto& model : status.models) models.push_back(model);
  out["models"] = std::move(models);
  out["appleSpeech"] = status.apple_speech;
  out["databasePath"] = status.database_path;
}

// Differs from the JSON form in how it shows gaps: a missing language reads "auto" and a missing
// reason "unknown reason", where the JSON passes on the optional itself.
std::string status_text(const StatusOutput& status) {
  std::string text;
  if (status.capture_recording) {
    text += fmt::format("recording: active (pid {}, started {})\n", status.capture_recording->pid,
                        status.capture_recording->started_at);
  } else {
    text += "recording: idle\n";
  }
  text += fmt::format("engine: {} (model {}, language {})\n", status.engine, status.model,
                      status.language.value_or("auto"));
  for (const auto& model : status.models) {
    text += fmt::format("model {}: {}\n", model.model, model.is_downloaded ? "downloaded" : "not downloaded");
  }
  if (status.apple_speech.available) {
    text += "apple speech: available\n";
  } else {
    text += fmt::format("apple speech: unavailable ({})\n", status.apple_speech.reason.value_or("unknown reason"));
  }
  text += fmt::format("database: {}\n", status.database_path);
  return text;
}

void print_status_text(const StatusOutput& status, std::ostream& out) { out << status_text(status); }

// session_id is nullopt for a result that was not saved; the sessionId key is still set, so the
// set of keys stays the same.
json::Json transcription_record(const records::TranscriptionResult& result,
                                const std::optional<std::string>& session_id,
                                std::optional<std::uint64_t> duration_ms) {
  json::Json out = json::Json::object();
  out["sessionId"] = json::from_optional(session_id);
  out["engine"] = std::string(to_text(result.engine));
  out["durationMs"] = json::from_optional(duration_ms);
  out["detectedLanguage"] = json::from_optional(result.detected_language);
  out["detectionConfidence"] = json::from_optional(result.detection_confidence);
  out["text"] = result.text;
  json::Json segments = json::Json::array();
  for (const auto& segment : result.segments) segments.push_back(segment);
  out["segments"] = std::move(segments);
  return out;
}

std::expected<void, std::string> print_transcription(const records::TranscriptionResult& result,
                                                     const std::optional<records::Session>& saved,
                                                     std::optional<std::uint64_t> duration_ms, bool json,
                                                     std::ostream& out, std::ostream& err) {
  std::optional<std::string> session_id;
  if (saved) session_id = saved->id;
  if (json) {
    // A record that cannot be produced is a failure, not a success with nothing printed.
    auto text = to_pretty_json(transcription_record(result, session_id, duration_ms));
    // The whole record is rendered before anything is written, so a failure leaves the output
    // stream untouched.
    if (!text) return std::unexpected(text.error());
    out << *text << "\n";
    return {};
  }
  out << result.text << "\n";
  // The id goes to err so that out carries the transcript alone and can be piped or redirected. In
  // JSON mode the id is already in the record as sessionId.
  if (session_id) err << fmt::format("saved session: {}", *session_id) << "\n";
  return {};
}

}  // namespace cli::output
