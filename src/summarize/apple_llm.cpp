// Locating and running the language-model program, one fresh process per request.
#include "summarize/apple_llm.hpp"

#include "common/companion.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/strings.hpp"

namespace summarize::apple_llm {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using Positional = json::RecordReader::Positional;
using common::files::metadata_readable;
using common::strings::ascii_lower;
using summarize::SummarizeError;

// Runs a companion program once per request and turns its output into typed values or error texts.
// run hands the text over in a temporary file and returns the raw standard output, which the
// caller decodes with parse_answer and the read_json overloads, while availability does both steps
// itself. The error text of a failed request is matched against known phrases to tell a machine
// that cannot use the model from other failures. No answer is kept, so asking for the reason again
// starts the program again.
constexpr std::string_view kRunFailed = "failed to run summary helper: ";

// Texts of the program that mean the on-device model cannot be used on this machine.
bool means_unavailable(std::string_view message) {
  const std::string lower = ascii_lower(message);
  // This is a plain substring search in lowercased text, so a new needle must be lowercase as
  // well. One match is enough: "Model is still downloading" counts as unavailable.
  for (std::string_view needle : {"apple intelligence", "does not support", "still downloading", "macos 26"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The input file: exclusive and owner-only. Two requests in the same nanosecond would
// collide on the name, so a taken name is retried with a fresh stamp.
std::expected<common::files::TempFile, std::string> create_input_file() {
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::path path = common::files::temp_name("summary-", ".txt");
    auto file = common::files::TempFile::create(fs::absolute(path));
    if (file) return file;
    last_error = file.error();
    // Only a name that is already taken is worth another try. If nothing is found at the path,
    // creation failed for another reason, such as a folder that cannot be written, and a fresh
    // name would not help.
    if (!metadata_readable(path)) break;
  }
  return std::unexpected(last_error);
}

}  // namespace

std::expected<AvailabilityResponse, std::string> read_json(const json::Json& value,
                                                           std::type_identity<AvailabilityResponse>) {
  // Fields are read one by one and the first failure is returned, so an answer with several bad
  // fields reports just one of them. Only reason may be missing.
  auto reader = json::RecordReader::open(value, "struct AvailabilityResponse", {"available", "status", "reason"},
                                         Positional::Refused);
  if (!reader) return std::unexpected(reader.error());
  auto available = reader->required<bool>("available");
  if (!available) return std::unexpected(available.error());
  auto status = reader->required<std::string>("status");
  if (!status) return std::unexpected(status.error());
  auto reason = reader->optional<std::string>("reason");
  if (!reason) return std::unexpected(reason.error());
  return AvailabilityResponse{*available, std::move(*status), std::move(*reason)};
}

std::expected<SectionExtract, std::string> read_json(const json::Json& value, std::type_identity<SectionExtract>) {
  auto reader = json::RecordReader::open(value, "struct SectionExtract", {"topics", "decisions", "actionItems"},
                                         Positional::Refused);
  if (!reader) return std::unexpected(reader.error());
  // All three lists are required, so a section without decisions has to send an empty list instead
  // of leaving the key out.
  auto topics = reader->required<std::vector<records::Topic>>("topics");
  if (!topics) return std::unexpected(topics.error());
  auto decisions = reader->required<std::vector<std::string>>("decisions");
  if (!decisions) return std::unexpected(decisions.error());
  auto items = reader->required<std::vector<records::ActionItem>>("actionItems");
  if (!items) return std::unexpected(items.error());
  return SectionExtract{std::move(*topics), std::move(*decisions), std::move(*items)};
}

std::expected<Overview, std::string> read_json(const json::Json& value, std::type_identity<Overview>) {
  auto reader = json::RecordReader::open(value, "struct Overview", {"title", "summary"}, Positional::Refused);
  if (!reader) return std::unexpected(reader.error());
  auto title = reader->required<std::string>("title");
  if (!title) return std::unexpected(title.error());
  auto summary = reader->required<std::string>("summary");
  if (!summary) return std::unexpected(summary.error());
  return Overview{std::move(*title), std::move(*summary)};
}

std::expected<fs::path, std::string> helper_path() {
  return common::companion::locate(common::companion::kLanguageModelProgram);
}

// The text goes by file path, not as an argument, so the system's limit on argument length does
// not bound it. A program that cannot be located counts as unavailable, trouble with the file or
// the start counts as failed, and an unsuccessful exit can be either, depending on its message.
std::expected<std::string, SummarizeError> run(std::string_view command, std::string_view input,
                                               const std::optional<std::string>& language) {
  auto program = helper_path();
  if (!program) return std::unexpected(SummarizeError::unavailable(program.error()));

  // Declared outside the block so that the outcome survives it, while the input file is removed at
  // the closing brace.
  std::expected<common::process::Output, common::process::SpawnError> output;
  {
    // The input file lives exactly as long as the program runs.
    auto file = create_input_file();
    if (!file) return std::unexpected(SummarizeError::failed(file.error()));
    if (auto written = file->write_all(input); !written) return std::unexpected(SummarizeError::failed(written.error()));
    // Closed before the program starts, so that a late write error is reported here instead of
    // reaching the program as a shortened text.
    if (auto closed = file->close(); !closed) return std::unexpected(SummarizeError::failed(closed.error()));

    std::vector<std::string> argv{program->string(), std::string(command), file->path().string()};
    // The language is an optional last argument. An empty string is treated like none, since the
    // program would otherwise receive an empty argument.
    if (language && !language->empty()) argv.push_back(*language);
    output = common::process::run(argv);
  }

  // No output value means the program could not be run, so the spawn error is all there is to
  // quote. Past this point it ran, and its own standard error explains a failure.
  if (!output) return std::unexpected(SummarizeError::failed(std::string(kRunFailed) + output.error().message));
  if (!output->status.success()) {
    std::string message = helper_stderr(output->stderr_text);
    if (means_unavailable(message)) return std::unexpected(SummarizeError::unavailable(std::move(message)));
    return std::unexpected(SummarizeError::failed(std::move(message)));
  }
  return std::move(output->stdout_text);
}

std::expected<AvailabilityResponse, std::string> availability() {
  auto program = helper_path();
  if (!program) return std::unexpected(program.error());
  auto output = common::process::run({program->string(), "status"});
  if (!output) return std::unexpected(std::string(kRunFailed) + output.error().message);
  // An answer that says "not available" is still a success of this function. An error means that
  // the program was not found, could not be run, exited unsuccessfully or sent something that
  // cannot be decoded.
  if (!output->status.success()) return std::unexpected(helper_stderr(output->stderr_text));
  auto answer = parse_answer<AvailabilityResponse>(output->stdout_text);
  if (!answer) return std::unexpected("invalid summary status response: " + answer.error());
  return answer;
}

std::string unavailable_reason() {
  // The available flag is not looked at, so call this only once the model is known to be
  // unavailable: for an available model without a reason it would return the fixed sentence all
  // the same.
  auto answer = availability();
  if (!answer) return answer.error();
  return answer->reason.value_or("Apple Intelligence is unavailable.");
}

std::string helper_stderr(std::string_view bytes) {
  return common::process::failure_text(bytes, "Apple Foundation Models helper failed.");
}

}  // namespace summarize::apple_llm
