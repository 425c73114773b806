// What tallowmere-cli prints: pretty JSON, session rows, summaries, the status report.
#pragma once

#include <cstdint>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "records/session.hpp"
#include "records/summary.hpp"
#include "records/transcription.hpp"
#include "records/ui_records.hpp"

namespace cli::output {

// Two-space indented JSON, or "could not serialize: {}".
std::expected<std::string, std::string> to_pretty_json(const common::json::Json& value);

// "{id}\t{createdAt}\t{Mode}\t{m:ss}" with the mode as "Dictation", "Capture" or "FileImport".
std::string format_session_row(const records::Session& session);

std::string format_summary(const records::SummaryResult& summary);

// The recorder's state file record (also what `capture start --json` prints).
struct CaptureState {
  std::uint32_t pid = 0;
  std::string started_at;  // RFC 3339
};
void to_json(common::json::Json& json, const CaptureState& state);

struct AppleSpeechAvailability {
  bool available = false;
  std::optional<std::string> reason;
};

struct StatusOutput {
  std::optional<CaptureState> capture_recording;
  std::string engine;
  std::string model;
  std::optional<std::string> language;
  std::vector<records::ModelStatus> models;
  AppleSpeechAvailability apple_speech;
  std::string database_path;
};

void to_json(common::json::Json& json, const AppleSpeechAvailability& availability);
void to_json(common::json::Json& json, const StatusOutput& status);

std::string status_text(const StatusOutput& status);

// Writes `status_text` of the report on standard output.
void print_status_text(const StatusOutput& status, std::ostream& out = std::cout);

// The transcribe command's JSON record.
common::json::Json transcription_record(const records::TranscriptionResult& result,
                                        const std::optional<std::string>& session_id,
                                        std::optional<std::uint64_t> duration_ms);

// The transcribe command's output. Plain text: the text and "\n" on standard output,
// "saved session: {id}" on standard error when a session was saved. JSON: the record
// and "\n" on standard output, nothing else. Fails only when the record cannot be produced.
std::expected<void, std::string> print_transcription(const records::TranscriptionResult& result,
                                                     const std::optional<records::Session>& saved,
                                                     std::optional<std::uint64_t> duration_ms, bool json,
                                                     std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace cli::output
