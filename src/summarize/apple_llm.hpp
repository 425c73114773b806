// The client of the language-model program tallowmere-apple-llm: where it is, how a
// request reaches it (a temporary input file), and what its answers and failures mean.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "records/summary.hpp"
#include "summarize/error.hpp"

namespace summarize::apple_llm {

// The answer of "status".
struct AvailabilityResponse {
  bool available = false;
  std::string status;
  std::optional<std::string> reason;
};

// The answer of "extract": the notes of one section.
struct SectionExtract {
  std::vector<records::Topic> topics;
  std::vector<std::string> decisions;
  std::vector<records::ActionItem> action_items;
};

// The answer of "synthesize".
struct Overview {
  std::string title;
  std::string summary;
};

std::expected<AvailabilityResponse, std::string> read_json(const common::json::Json& value,
                                                           std::type_identity<AvailabilityResponse>);
std::expected<SectionExtract, std::string> read_json(const common::json::Json& value,
                                                     std::type_identity<SectionExtract>);
std::expected<Overview, std::string> read_json(const common::json::Json& value, std::type_identity<Overview>);

// A whole answer (one JSON value, then only whitespace) read as `T`.
template <class T>
std::expected<T, std::string> parse_answer(std::string_view bytes) {
  auto value = common::json::parse(bytes);
  if (!value) return std::unexpected(value.error());
  return common::json::decode<T>(*value);
}

// The program next to the running executable.
std::expected<std::filesystem::path, std::string> helper_path();

// Runs "extract" or "synthesize" on `input`; the program's standard output.
std::expected<std::string, summarize::SummarizeError> run(std::string_view command, std::string_view input,
                                                         const std::optional<std::string>& language);

// Runs "status".
std::expected<AvailabilityResponse, std::string> availability();

// Why summaries cannot be made now (asks the program again).
std::string unavailable_reason();

// The message of a failed run, from its standard error.
std::string helper_stderr(std::string_view bytes);

}  // namespace summarize::apple_llm
