// Command dispatch, availability, input reading, the language clause and the prompts.
#include "tallowmere_apple_llm.hpp"

#include <system_error>

#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include "common/files.hpp"
#include "common/utf8.hpp"

namespace apple_llm {
namespace {

using common::json::Json;

// Stands in for the named-language clause when the caller passes no language or an empty one; see
// language_clause().
constexpr std::string_view kSameLanguage = "Write the output in the same language as the transcript.";

// Says nothing of the output language, because instructions() puts that clause on both sides of
// it. What it asks for, topics, decisions and action items, matches the three lists that
// to_json(const Extract&) prints.
constexpr std::string_view kExtractBody =
    "You are a notes assistant. Extract structured notes from ONE section of a longer transcript: the substantive "
    "topics with their concrete points (facts, figures, names, dates, opinions, reasoning), plus any decisions and "
    "action items. Lines are prefixed with a speaker label (\"You\" = the user, \"Others\"). Prefer fewer, denser "
    "topics over many vague ones. Summarize in your own words; never use a bare speaker label as a topic. Do not "
    "copy long lines verbatim, but you may keep short exact phrases for names, numbers, or terms when accuracy "
    "needs it. Ignore intros, outros, greetings, self-introductions, the source's name, jingles, sponsor reads, and "
    "social-media plugs; if a section is only these, return no topics. The transcript comes from automatic speech "
    "recognition and may contain errors. Handle words and numbers differently: - Words (homophones, names, terms): "
    "you MAY silently fix an obvious mis-transcription, but ONLY when the surrounding context makes the intended "
    "word unambiguous. - Numbers: never reconstruct or guess a figure. If a number is garbled, implausible, or "
    "inconsistent with its context, omit it or describe it qualitatively (e.g. \"a large increase\") instead of "
    "stating a precise value you are unsure of. Stay faithful: report only what is actually said; do not invent "
    "events or conclusions. Do not confuse who said what \u2014 never attribute one person's statements to "
    "another. Keep buyer/seller, purchase/sale, before/after, increase/decrease, and cause/effect distinctions as "
    "stated.";

// Written for notes that have already been extracted, so the input file of "synthesize" is
// expected to hold those notes, although it passes through the same read_transcript() as a raw
// transcript.
constexpr std::string_view kSynthesizeBody =
    "You are a notes assistant. From the ordered notes (topics, decisions, action items) of a whole conversation, "
    "produce: - title: a specific phrase naming the CORE subject actually discussed. Describe WHAT was discussed, "
    "not WHO discussed it; do not use or start with the source's name or a person's name. - summary: 3-5 sentences "
    "on the main substance, weighting the topics discussed most. Use only what is in the notes; never invent facts. "
    "If a detail looks uncertain or garbled (especially a number or name), do not present it as a confirmed fact "
    "\u2014 omit it or keep it qualitative.";

constexpr std::string_view kExtractHead = "Extract the notes from this transcript section.";
constexpr std::string_view kSynthesizeHead =
    "These are the notes extracted from the conversation, in order. Produce a title and overall summary.";

// Puts the language clause both before and after the body, so that the long English text between
// them does not have the last word on the output language.
std::string instructions(std::string_view body, const std::optional<std::string>& language) {
  const std::string clause = TallowmereAppleLLM::language_clause(language);
  std::string out;
  // The exact final length: the clause twice, the body once and the two joining spaces, so the
  // appends below need no further allocation.
  out.reserve(clause.size() * 2 + body.size() + 2);
  out.append(clause).append(" ").append(body).append(" ").append(clause);
  return out;
}

// Sets the text off with blank lines and closes with the language clause, so the model reads that
// rule after the transcript, however long the transcript is. With the two copies in the
// instructions, each request carries the clause three times.
std::string prompt(std::string_view head, const std::string& text, const std::optional<std::string>& language) {
  std::string out(head);
  out.append("\n\n").append(text).append("\n\n").append(TallowmereAppleLLM::language_clause(language));
  return out;
}

// Compares against explicit ranges instead of calling std::isalnum, whose answer depends on the C
// locale and which is undefined for negative char values, such as UTF-8 bytes where char is
// signed. Empty text is refused too, so a caller that gets true holds at least one character.
bool is_ascii_alphanumeric(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Lifts a back end's result into the program's own error type, keeping the BackendError whole so
// that its text reaches standard error unchanged. One template serves both the Extract and the
// Overview step.
template <class Record>
std::expected<Record, Failure> generate(std::expected<Record, BackendError> result) {
  if (!result) return std::unexpected(Failure{result.error()});
  return std::move(*result);
}

}  // namespace

// Only three kinds use `detail`; for the others it is ignored. The switch has no default label,
// and the return after it covers a value outside the enumerators.
std::string HelperError::message() const {
  switch (kind) {
    case Kind::file_not_found:
      return "Transcript file not found: " + detail;
    case Kind::unavailable:
      return detail;
    case Kind::unsupported_os:
      return "Apple Foundation Models requires macOS 26.0 or later.";
    case Kind::invalid_arguments:
      return "Invalid arguments.";
    case Kind::empty_transcript:
      return "Transcript is empty.";
    case Kind::unreadable_transcript:
      return "Transcript file cannot be read: " + detail;
  }
  return "Invalid arguments.";
}

// The variant has two alternatives, so once HelperError is ruled out the std::get below finds a
// BackendError.
std::string Failure::message() const {
  if (const auto* ours = std::get_if<HelperError>(&error)) return ours->message();
  return std::get<BackendError>(error).message;
}

Json to_json(const AvailabilityResponse& response) {
  Json out{{"available", response.available}, {"status", response.status}};
  // The key is left out when there is no reason, not written as null, so a reader has to test for
  // its presence.
  if (response.reason) out["reason"] = *response.reason;
  return out;
}

Json to_json(const Topic& topic) { return Json{{"topic", topic.topic}, {"notes", topic.notes}}; }

Json to_json(const ActionItem& item) {
  Json out{{"text", item.text}};
  // As with the reason of a status answer, an unknown owner means no "owner" key at all.
  if (item.owner) out["owner"] = *item.owner;
  return out;
}

Json to_json(const Extract& extract) {
  // Each list starts as an explicit array, so one without entries is still printed as an empty
  // array and all three keys are present in every answer.
  Json topics = Json::array(), decisions = Json::array(), items = Json::array();
  for (const auto& topic : extract.topics) topics.push_back(to_json(topic));
  for (const auto& decision : extract.decisions) decisions.push_back(decision);
  for (const auto& item : extract.action_items) items.push_back(to_json(item));
  return Json{{"topics", std::move(topics)}, {"decisions", std::move(decisions)}, {"actionItems", std::move(items)}};
}

Json to_json(const Overview& overview) { return Json{{"title", overview.title}, {"summary", overview.summary}}; }

// The order of the checks decides which error a user sees. Arguments and the input file come
// before the model's availability, which extract() and synthesize() test themselves, so a missing
// file is reported as such even where the model is unavailable.
int TallowmereAppleLLM::main(std::span<const std::string> args, GenerationBackend& backend, Streams& streams) {
  auto run = [&]() -> std::expected<Json, Failure> {
    if (args.empty()) return std::unexpected(Failure{HelperError{HelperError::Kind::invalid_arguments}});
    // Comes before the command is looked at, so on an unsupported system even "status" or an
    // unknown command ends with the system message and exit status 1.
    if (!backend.system_supported()) return std::unexpected(Failure{HelperError{HelperError::Kind::unsupported_os}});
    const std::string& command = args.front();
    // Needs no further arguments. An unavailable model is a normal answer here: it goes to
    // standard output as JSON with exit status 0, whereas the generating commands turn the same
    // condition into a failure.
    if (command == "status") return to_json(availability(backend));
    // Past this check the command is one of two, which is why the code after the "extract" branch
    // can take "synthesize" for granted. A new command has to be added here and given its own
    // branch.
    if (command != "extract" && command != "synthesize") {
      return std::unexpected(Failure{HelperError{HelperError::Kind::invalid_arguments}});
    }
    auto parsed = parse_generate_args(args);
    if (!parsed) return std::unexpected(Failure{parsed.error()});
    auto text = read_transcript(parsed->input_path);
    if (!text) return std::unexpected(Failure{text.error()});
    if (command == "extract") {
      auto notes = extract(*text, parsed->language, backend);
      if (!notes) return std::unexpected(notes.error());
      return to_json(*notes);
    }
    auto overview = synthesize(*text, parsed->language, backend);
    if (!overview) return std::unexpected(overview.error());
    return to_json(*overview);
  };
  // Nothing is written inside the lambda, so a run yields either one JSON line on standard output
  // or one message on standard error, not a mixture.
  auto answer = run();
  if (!answer) {
    streams.write_err(answer.error().message() + "\n");
    return 1;
  }
  print_json(*answer, streams);
  return 0;
}

AvailabilityResponse TallowmereAppleLLM::availability(const GenerationBackend& backend) {
  auto reason = backend.unavailable_reason();
  if (!reason) return AvailabilityResponse{true, "available", std::nullopt};
  return AvailabilityResponse{false, "unavailable", describe(*reason)};
}

// `other` shares the general sentence at the end with any value outside the enumerators.
std::string TallowmereAppleLLM::describe(UnavailableReason reason) {
  switch (reason) {
    case UnavailableReason::device_not_eligible:
      return "This device does not support Apple Intelligence.";
    case UnavailableReason::apple_intelligence_not_enabled:
      return "Enable Apple Intelligence in System Settings to generate summaries.";
    case UnavailableReason::model_not_ready:
      return "The on-device model is still downloading. Try again shortly.";
    case UnavailableReason::other:
      break;
  }
  return "Apple Intelligence is unavailable on this device.";
}

// Turns the status answer into an error for the generating steps. The reason travels in `detail`,
// which message() returns without a prefix, so "status" and a failed "extract" explain the problem
// in the same words.
std::expected<void, HelperError> TallowmereAppleLLM::ensure_available(const GenerationBackend& backend) {
  auto answer = availability(backend);
  if (answer.available) return {};
  return std::unexpected(
      HelperError{HelperError::Kind::unavailable, answer.reason.value_or("Apple Intelligence is unavailable.")});
}

std::expected<GenerateArgs, HelperError> TallowmereAppleLLM::parse_generate_args(std::span<const std::string> args) {
  // The command and the input path are both required, hence two entries at least.
  if (args.size() < 2) return std::unexpected(HelperError{HelperError::Kind::invalid_arguments});
  GenerateArgs out{args[1], std::nullopt};
  // Only the third place is looked at for a language: {"extract", "a.txt", "de"} gives "de", while
  // an entry beginning with "--" there leaves it unset. An empty third argument is stored as an
  // empty string, which language_clause() treats like no language.
  if (args.size() >= 3 && !args[2].starts_with("--")) out.language = args[2];
  return out;
}

std::expected<std::string, HelperError> TallowmereAppleLLM::read_transcript(const std::filesystem::path& path) {
  // The error_code overloads report trouble through their return value; the plain ones would throw
  // past the std::expected results used here.
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return std::unexpected(HelperError{HelperError::Kind::file_not_found, path.string()});
  }
  // A file that cannot be read as UTF-8 (a directory, no permission, invalid bytes)
  // counts as empty; the read error itself is not reported. A device, a FIFO or a
  // file beyond any transcript's size is refused before it is read.
  auto bytes = common::files::read_regular_file(path, kMaxTranscriptBytes);
  // The cases are told apart by the error's wording, so these two strings must stay in step with
  // what read_regular_file() returns. A directory is also "not a regular file" but is exempted,
  // and so ends up as an empty transcript.
  const bool refused = !bytes && ((bytes.error() == "not a regular file" && !std::filesystem::is_directory(path, error)) ||
                                  bytes.error().starts_with("larger than"));
  if (refused) {
    return std::unexpected(HelperError{HelperError::Kind::unreadable_transcript, path.string() + ": " + bytes.error()});
  }
  // Stays empty when the read failed, when the bytes are not valid UTF-8 and when trimming leaves
  // nothing, so the single test below covers all three.
  std::string text;
  if (bytes && common::utf8::is_valid(*bytes)) text = std::string(common::utf8::trim(*bytes));
  if (text.empty()) return std::unexpected(HelperError{HelperError::Kind::empty_transcript});
  return text;
}

void TallowmereAppleLLM::print_json(const Json& record, Streams& streams) {
  streams.write_out(common::json::dump_compact(record));
  streams.write_out("\n");
}

// The values fill the request by position, so their order must follow the fields of
// GenerationRequest. The schema has to describe an Extract, since the request goes to
// generate_extract().
GenerationRequest TallowmereAppleLLM::extract_request(const std::string& text,
                                                     const std::optional<std::string>& language) {
  return GenerationRequest{extract_instructions(language), prompt(kExtractHead, text, language), 0.1, 1200,
                           extract_schema()};
}

GenerationRequest TallowmereAppleLLM::synthesize_request(const std::string& text,
                                                        const std::optional<std::string>& language) {
  return GenerationRequest{synthesize_instructions(language), prompt(kSynthesizeHead, text, language), 0.3, 500,
                           overview_schema()};
}

// Availability is checked anew for each call and before the request is built, so an unavailable
// model gives one of the sentences from describe() and the back end is not asked to generate.
std::expected<Extract, Failure> TallowmereAppleLLM::extract(const std::string& text,
                                                            const std::optional<std::string>& language,
                                                            GenerationBackend& backend) {
  if (auto available = ensure_available(backend); !available) return std::unexpected(Failure{available.error()});
  return generate(backend.generate_extract(extract_request(text, language)));
}

// Same path as extract(), but with the schema and the back-end call that yield an Overview.
std::expected<Overview, Failure> TallowmereAppleLLM::synthesize(const std::string& text,
                                                                const std::optional<std::string>& language,
                                                                GenerationBackend& backend) {
  if (auto available = ensure_available(backend); !available) return std::unexpected(Failure{available.error()});
  return generate(backend.generate_overview(synthesize_request(text, language)));
}

std::string TallowmereAppleLLM::extract_instructions(const std::optional<std::string>& language) {
  return instructions(kExtractBody, language);
}

std::string TallowmereAppleLLM::synthesize_instructions(const std::optional<std::string>& language) {
  return instructions(kSynthesizeBody, language);
}

std::string TallowmereAppleLLM::language_clause(const std::optional<std::string>& language) {
  // An empty string must be caught here, or the sentence below would be built around an empty
  // language name.
  if (!language || language->empty()) return std::string(kSameLanguage);
  return "IMPORTANT: Write EVERY field of the output \u2014 every label, note, and sentence \u2014 in " +
         language_name(*language) +
         ". Do not output any English (or any other language); translate if the source is in another language.";
}

// Takes the first non-empty piece between "-" and "_" as the language and asks ICU for its English
// name: "pt-BR" gives "pt" and then "Portuguese". Whatever cannot be resolved comes back as the
// full code it was given, so the caller always has something to put in its sentence.
std::string TallowmereAppleLLM::language_name(std::string_view code) {
  std::string_view primary = code;
  std::size_t pos = 0;
  while (pos < code.size()) {
    std::size_t end = code.find_first_of("-_", pos);
    if (end == std::string_view::npos) end = code.size();
    // Skips empty pieces: for "_de" the first search ends at 0, pos moves to 1 and the next piece
    // is "de". A code made of separators alone leaves `primary` as the whole code, which the check
    // below then turns away.
    if (end > pos) {
      primary = code.substr(pos, end - pos);
      break;
    }
    pos = end + 1;
  }
  // Only a plain language code goes to the locale data; anything else is no language it knows.
  if (!is_ascii_alphanumeric(primary)) return std::string(code);
  // ICU wants a null-terminated string, and a view into "de-AT" has no terminator after "de",
  // hence the copy.
  const std::string locale_id(primary);
  // Must start as success: ICU functions return at once when handed a status that already holds a
  // failure.
  UErrorCode status = U_ZERO_ERROR;
  UChar buffer[128];
  // Names are requested in English, whatever the system's locale, because they are placed in an
  // English sentence.
  const int32_t length = uloc_getDisplayLanguage(locale_id.c_str(), "en", buffer, 128, &status);
  // ICU falls back to echoing the code (with a warning) when it knows no name.
  if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0 || length > 128) {
    return std::string(code);
  }
  std::string name;
  // The length is passed explicitly, so a name that fills all 128 units, for which ICU writes no
  // terminator and sets only a warning, is still converted correctly. toUTF8String() appends, so
  // `name` has to start empty.
  icu::UnicodeString(buffer, length).toUTF8String(name);
  return name;
}

}  // namespace apple_llm
