// The language-model program: its answer records, errors, command line, input reading,
// the instructions and prompts of its two generation steps, and its entry point.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "generation_backend.hpp"

namespace apple_llm {

// Transcript files above this size are refused unread (a hundred hours of talk is
// a few megabytes).
inline constexpr std::size_t kMaxTranscriptBytes = 64 * 1024 * 1024;

// The answer of "status".
struct AvailabilityResponse {
  bool available = false;
  std::string status;
  std::optional<std::string> reason;
};

// The program's own failures; `message()` is what reaches standard error.
struct HelperError {
  enum class Kind { file_not_found, unavailable, unsupported_os, invalid_arguments, empty_transcript, unreadable_transcript };
  Kind kind = Kind::invalid_arguments;
  // The input path for file_not_found, the message for unavailable, the path and the
  // reason for unreadable_transcript.
  std::string detail;

  std::string message() const;
};

// A failure of a run: one of ours, or a back end's error passed through with its own text.
struct Failure {
  std::variant<HelperError, BackendError> error;
  std::string message() const;
};

common::json::Json to_json(const AvailabilityResponse& response);
common::json::Json to_json(const Topic& topic);
common::json::Json to_json(const ActionItem& item);
common::json::Json to_json(const Extract& extract);
common::json::Json to_json(const Overview& overview);

struct GenerateArgs {
  std::filesystem::path input_path;
  std::optional<std::string> language;
};

// Standard output and standard error of a run, as the entry point writes them.
struct Streams {
  virtual ~Streams() = default;
  virtual void write_out(std::string_view bytes) = 0;
  virtual void write_err(std::string_view bytes) = 0;
};

// All operations are functions of the type; it holds no data.
struct TallowmereAppleLLM {
  // Runs one command; `args` excludes the program's name. Returns the exit status.
  static int main(std::span<const std::string> args, GenerationBackend& backend, Streams& streams);

  static AvailabilityResponse availability(const GenerationBackend& backend);
  static std::string describe(UnavailableReason reason);
  static std::expected<void, HelperError> ensure_available(const GenerationBackend& backend);
  // `args` holds the command first.
  static std::expected<GenerateArgs, HelperError> parse_generate_args(std::span<const std::string> args);
  static std::expected<std::string, HelperError> read_transcript(const std::filesystem::path& path);
  // Compact JSON on standard output, then a line feed as a second write.
  static void print_json(const common::json::Json& record, Streams& streams);

  static std::expected<Extract, Failure> extract(const std::string& text, const std::optional<std::string>& language,
                                                 GenerationBackend& backend);
  static std::expected<Overview, Failure> synthesize(const std::string& text,
                                                     const std::optional<std::string>& language,
                                                     GenerationBackend& backend);

  static std::string extract_instructions(const std::optional<std::string>& language);
  static std::string synthesize_instructions(const std::optional<std::string>& language);
  static std::string language_clause(const std::optional<std::string>& language);
  static std::string language_name(std::string_view code);

  // What a back end receives for each step.
  static GenerationRequest extract_request(const std::string& text, const std::optional<std::string>& language);
  static GenerationRequest synthesize_request(const std::string& text, const std::optional<std::string>& language);
};

}  // namespace apple_llm
