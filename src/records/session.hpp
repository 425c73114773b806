// The records of a stored transcript: a session, its timed segments, its kind.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "audio/contract.hpp"
#include "common/json.hpp"
#include "records/summary.hpp"
#include "records/transcription.hpp"

namespace records {

// Holds the data of a stored transcript: a session and the timed segments that refer to it by id,
// with the mode texts and JSON conversions for them. Sessions and segments are plain values, so
// nothing here checks that a segment's session exists or that its times are in order.
enum class SessionMode { Dictation, Capture, FileImport };

// Both directions of the text conversion read this table. A new mode needs a row here, a larger
// array size and a case in display_label.
inline constexpr std::array<common::json::EnumText<SessionMode>, 3> kSessionModeTexts{{
    {SessionMode::Dictation, "dictation"},
    {SessionMode::Capture, "capture"},
    {SessionMode::FileImport, "file_import"},
}};

// "dictation", "capture", "file_import"
std::string_view to_text(SessionMode mode);
// "Dictation", "Capture", "File Import"
std::string_view display_label(SessionMode mode);
std::optional<SessionMode> session_mode_from_text(std::string_view text);

// The five optionals at the end become null in JSON when absent; the fields before them are
// written as they stand.
struct Session {
  std::string id;
  SessionMode mode = SessionMode::Dictation;
  EngineKind engine = EngineKind::Whisper;
  std::vector<audio::contract::AudioSource> sources;
  std::string created_at;  // RFC 3339, as stored
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> source_path;
  std::optional<std::string> title;
  std::optional<SummaryResult> summary;
  std::optional<SummaryStatus> summary_status;
};

struct Segment {
  std::string id;
  // Matches Session::id; a segment does not hold its session in any other way.
  std::string session_id;
  audio::contract::AudioSource source = audio::contract::AudioSource::Mic;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<float> confidence;
  std::optional<std::string> speaker_label;
};

void to_json(common::json::Json& json, SessionMode mode);
void to_json(common::json::Json& json, const Session& session);
void to_json(common::json::Json& json, const Segment& segment);

// The unused tag argument selects the overload by result type, since C++ cannot overload on the
// return type alone.
std::expected<SessionMode, std::string> read_json(const common::json::Json& json, std::type_identity<SessionMode>);

}  // namespace records
