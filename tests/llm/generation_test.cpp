// The program's logic with a back end that has a model: language clause, instructions,
// prompts and settings a model receives, and the JSON answers written for its records.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "tallowmere_apple_llm.hpp"

namespace {

using apple_llm::TallowmereAppleLLM;

// Drives the program's entry point inside the test process, with a scripted back end in place of a
// model and in-memory streams in place of standard output and error. An argument list goes through
// TallowmereAppleLLM::main to the back end, which records the request and returns a preset answer
// or error; the tests then compare the request, the bytes written and the exit code. The clause,
// instruction and schema builders are also called directly. Transcripts pass through one shared
// file, so each must be written before the run that reads it.
constexpr const char* kSame = "Write the output in the same language as the transcript.";

// Spells the expected clause out here instead of asking the program for it, so a change of wording
// on the program's side fails the tests. The name lands in mid-sentence: "German" gives "... in
// German. Do not output any English ...".
std::string clause_for(const std::string& name) {
  return "IMPORTANT: Write EVERY field of the output \u2014 every label, note, and sentence \u2014 in " + name +
         ". Do not output any English (or any other language); translate if the source is in another language.";
}

// The defaults describe a working model: supported system, no unavailable reason, no error, empty
// answers. A test changes just the fields it needs before the run and reads the recorded requests
// after it.
struct ScriptedBackend final : apple_llm::GenerationBackend {
  bool supported = true;
  std::optional<apple_llm::UnavailableReason> reason;
  apple_llm::Extract extract_answer;
  apple_llm::Overview overview_answer;
  // When set, both generate calls fail with this text, whatever answers are preset.
  std::optional<std::string> model_error;
  // Collects the requests of both generate calls in call order, so the size tells how often a
  // model was asked and an empty vector proves it was not.
  std::vector<apple_llm::GenerationRequest> requests;

  bool system_supported() const override { return supported; }
  std::optional<apple_llm::UnavailableReason> unavailable_reason() const override { return reason; }
  std::expected<apple_llm::Extract, apple_llm::BackendError> generate_extract(
      const apple_llm::GenerationRequest& request) override {
    // Recorded before the error check, so a call that fails still counts as a request.
    requests.push_back(request);
    if (model_error) return std::unexpected(apple_llm::BackendError{*model_error});
    return extract_answer;
  }
  std::expected<apple_llm::Overview, apple_llm::BackendError> generate_overview(
      const apple_llm::GenerationRequest& request) override {
    requests.push_back(request);
    if (model_error) return std::unexpected(apple_llm::BackendError{*model_error});
    return overview_answer;
  }
};

// Keeps the two streams in different shapes: output as separate writes, error text as one joined
// string.
struct CapturedStreams final : apple_llm::Streams {
  // One element per write_out call, so a test can check how the output was split; out() joins them
  // where only the bytes matter.
  std::vector<std::string> out_writes;
  std::string err;
  void write_out(std::string_view bytes) override { out_writes.emplace_back(bytes); }
  void write_err(std::string_view bytes) override { err += bytes; }
  std::string out() const {
    std::string all;
    for (const auto& w : out_writes) all += w;
    return all;
  }
};

// Each call overwrites the same section.txt, so a second call replaces the text of the first. The
// temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is handed out. Binary mode keeps the bytes exactly as given.
std::string input_file(const std::string& bytes) {
  auto path = test_support::test_root() / "section.txt";
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// The arguments start with the command; the program's own path is not among them.
int run(ScriptedBackend& backend, CapturedStreams& streams, std::vector<std::string> args) {
  return TallowmereAppleLLM::main(args, backend, streams);
}

TEST(LlmLanguage, ClauseNamesThePrimaryLanguageOrKeepsTheCode) {
  // An absent and an empty language both fall back to the same-language sentence. Otherwise the
  // first non-empty part before "-" or "_" picks the name: "de-AT" gives German and "_ja" gives
  // Japanese. Where no name is found the whole code is kept, region included, so "xq-YY" stays
  // "xq-YY" and does not shrink to "xq"; "--" has no parts at all and also stays whole.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, kSame},
      {"", kSame},
      {"de", clause_for("German")},
      {"de-AT", clause_for("German")},
      {"pt_BR", clause_for("Portuguese")},
      {"pt-BR", clause_for("Portuguese")},
      {"en", clause_for("English")},
      {"--", clause_for("--")},
      {"_ja", clause_for("Japanese")},
      {"xq-YY", clause_for("xq-YY")},
  };
  for (const auto& [language, expected] : cases) {
    // The placeholder keeps the absent language apart from the empty string in failure output.
    SCOPED_TRACE(language.value_or("<none>"));
    EXPECT_EQ(TallowmereAppleLLM::language_clause(language), expected);
  }
}

// The three places are the start of the instructions, their end, and the end of the prompt.
TEST(LlmGeneration, ExtractRequestCarriesTheClauseThreeTimes) {
  ScriptedBackend backend;
  CapturedStreams streams;
  // The blank line and the spaces around the text are there to be trimmed: the prompt checked
  // below holds just "You: ship it." between its own blank lines. A failed run stops the test here
  // and prints the captured error text.
  ASSERT_EQ(run(backend, streams, {"extract", input_file("\n  You: ship it.  \n"), "pt_BR"}), 0) << streams.err;
  // Must stop the test on a mismatch, because the next line takes a reference to the first
  // element.
  ASSERT_EQ(backend.requests.size(), 1u);
  const auto& request = backend.requests[0];
  const std::string clause = clause_for("Portuguese");
  EXPECT_TRUE(request.instructions.starts_with(clause + " You are a notes assistant. Extract structured notes"));
  EXPECT_TRUE(request.instructions.ends_with("distinctions as stated. " + clause));
  // Ties the request to the builder, so the word-for-word test of the builder also covers what the
  // model receives.
  EXPECT_EQ(request.instructions, TallowmereAppleLLM::extract_instructions(std::string("pt_BR")));
  EXPECT_EQ(request.instructions.find('\n'), std::string::npos);
  EXPECT_NE(request.instructions.find("who said what \u2014 never attribute"), std::string::npos);
  EXPECT_EQ(request.prompt, "Extract the notes from this transcript section.\n\nYou: ship it.\n\n" + clause);
  EXPECT_DOUBLE_EQ(request.temperature, 0.1);
  EXPECT_EQ(request.maximum_response_tokens, 1200);
  EXPECT_EQ(request.schema["required"], common::json::Json::array({"topics", "decisions", "actionItems"}));
  // Owner is left out of the required list, which matches the optional owner in the answers: a
  // task with nobody named is still valid.
  EXPECT_EQ(request.schema["properties"]["actionItems"]["items"]["required"], common::json::Json::array({"text"}));
  EXPECT_EQ(request.schema["properties"]["actionItems"]["items"]["properties"]["owner"]["description"],
            "Who owns the action (e.g. \"You\" or \"Others\"). Omit if unknown.");
  EXPECT_EQ(request.schema["properties"]["decisions"]["items"]["type"], "string");
}

TEST(LlmGeneration, InstructionsWordForWord) {
  // The body without its clauses. The expectations below join clause, body and clause with single
  // spaces, so the wording, the spacing and the absence of line breaks are all compared at once.
  const std::string extract_body =
      "You are a notes assistant. Extract structured notes from ONE section of a longer transcript: "
      "the substantive topics with their concrete points (facts, figures, names, dates, opinions, "
      "reasoning), plus any decisions and action items. Lines are prefixed with a speaker label (\"You\" "
      "= the user, \"Others\"). Prefer fewer, denser topics over many vague ones. Summarize in your own "
      "words; never use a bare speaker label as a topic. Do not copy long lines verbatim, but you may "
      "keep short exact phrases for names, numbers, or terms when accuracy needs it. Ignore intros, "
      "outros, greetings, self-introductions, the source's name, jingles, sponsor reads, and "
      "social-media plugs; if a section is only these, return no topics. The transcript comes from "
      "automatic speech recognition and may contain errors. Handle words and numbers differently: - "
      "Words (homophones, names, terms): you MAY silently fix an obvious mis-transcription, but ONLY "
      "when the surrounding context makes the intended word unambiguous. - Numbers: never reconstruct "
      "or guess a figure. If a number is garbled, implausible, or inconsistent with its context, omit "
      "it or describe it qualitatively (e.g. \"a large increase\") instead of stating a precise value "
      "you are unsure of. Stay faithful: report only what is actually said; do not invent events or "
      "conclusions. Do not confuse who said what \u2014 never attribute one person's statements to another. "
      "Keep buyer/seller, purchase/sale, before/after, increase/decrease, and cause/effect "
      "distinctions as stated.";
  const std::string synthesize_body =
      "You are a notes assistant. From the ordered notes (topics, decisions, action items) of a whole "
      "conversation, produce: - title: a specific phrase naming the CORE subject actually discussed. "
      "Describe WHAT was discussed, not WHO discussed it; do not use or start with the source's name "
      "or a person's name. - summary: 3-5 sentences on the main substance, weighting the topics "
      "discussed most. Use only what is in the notes; never invent facts. If a detail looks uncertain "
      "or garbled (especially a number or name), do not present it as a confirmed fact \u2014 omit it or "
      "keep it qualitative.";
  const std::string german = clause_for("German");
  EXPECT_EQ(TallowmereAppleLLM::extract_instructions(std::nullopt),
            std::string(kSame) + " " + extract_body + " " + kSame);
  EXPECT_EQ(TallowmereAppleLLM::extract_instructions(std::string("de-AT")), german + " " + extract_body + " " + german);
  // An empty language must act like an absent one here too, not only in language_clause.
  EXPECT_EQ(TallowmereAppleLLM::synthesize_instructions(std::string("")),
            std::string(kSame) + " " + synthesize_body + " " + kSame);
  EXPECT_EQ(TallowmereAppleLLM::synthesize_instructions(std::string("de")),
            german + " " + synthesize_body + " " + german);
}

TEST(LlmGeneration, SchemasListTheFieldsInOrderWithTheirDescriptions) {
  using common::json::Json;
  // Lists name and description pairs in the iteration order of the JSON object, and the vectors
  // are compared element by element, so a reordered field fails as surely as a changed text. An
  // object sorted by key would put actionItems before topics and fail.
  auto fields = [](const Json& schema) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, field] : schema["properties"].items()) {
      out.emplace_back(name, field["description"].get<std::string>());
    }
    return out;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Json extract = apple_llm::extract_schema();
  // The descriptions belong to the fields; the top-level object carries none.
  EXPECT_FALSE(extract.contains("description"));
  EXPECT_EQ(fields(extract),
            (Fields{{"topics",
                     "The substantive topics discussed in this section, ordered as they occur. One short label plus "
                     "notes each. Skip intros, outros, greetings, jingles, sponsor reads, and social-media plugs."},
                    {"decisions", "Concrete decisions or conclusions reached in this section. Empty if none."},
                    {"actionItems", "Action items / follow-ups mentioned in this section. Empty if none."}}));
  EXPECT_EQ(fields(extract["properties"]["topics"]["items"]),
            (Fields{{"topic", "A short, content-specific topic label."},
                    {"notes",
                     "Informative notes capturing the actual points made on this topic: facts, numbers, names, "
                     "opinions, and reasoning. Two to four sentences."}}));
  EXPECT_EQ(fields(extract["properties"]["actionItems"]["items"]),
            (Fields{{"text", "The action to be taken, phrased as a task."},
                    {"owner", "Who owns the action (e.g. \"You\" or \"Others\"). Omit if unknown."}}));
  EXPECT_EQ(fields(apple_llm::overview_schema()),
            (Fields{{"title",
                     "A specific title describing the CORE subject actually discussed (max ~10 words). Never use "
                     "the show/program/podcast name or a person's name."},
                    {"summary",
                     "A substantive overview of the core content in 3-5 sentences, covering what was actually "
                     "discussed in depth."}}));
}

TEST(LlmGeneration, SynthesizeRequestWithoutLanguage) {
  ScriptedBackend backend;
  backend.overview_answer = {"Release plan", "A/B testing of the build."};
  CapturedStreams streams;
  // The third argument is the language position, but a value starting with "--" is not taken as
  // one. The request therefore carries the same-language sentence, not a clause naming "--json".
  ASSERT_EQ(run(backend, streams, {"synthesize", input_file("- plan: notes"), "--json"}), 0) << streams.err;
  ASSERT_EQ(backend.requests.size(), 1u);
  const auto& request = backend.requests[0];
  EXPECT_TRUE(request.instructions.starts_with(std::string(kSame) + " You are a notes assistant. From the ordered"));
  EXPECT_TRUE(request.instructions.ends_with("keep it qualitative. " + std::string(kSame)));
  EXPECT_EQ(request.prompt,
            "These are the notes extracted from the conversation, in order. Produce a title and overall "
            "summary.\n\n- plan: notes\n\n" +
                std::string(kSame));
  // The settings depend on the command: 0.3 and 500 tokens here, against 0.1 and 1200 for extract.
  EXPECT_DOUBLE_EQ(request.temperature, 0.3);
  EXPECT_EQ(request.maximum_response_tokens, 500);
  EXPECT_EQ(request.schema["required"], common::json::Json::array({"title", "summary"}));
  // Slashes stay unescaped; the JSON and its line feed are two writes.
  ASSERT_EQ(streams.out_writes.size(), 2u);
  EXPECT_EQ(streams.out_writes[0], R"({"title":"Release plan","summary":"A/B testing of the build."})");
  EXPECT_EQ(streams.out_writes[1], "\n");
}

TEST(LlmGeneration, ExtractAnswers) {
  ScriptedBackend backend;
  // With the default empty answer the three keys are still written, each with an empty array, so a
  // reader of the output never has to handle a missing key.
  CapturedStreams nothing_found;
  ASSERT_EQ(run(backend, nothing_found, {"extract", input_file("Others: hello")}), 0);
  EXPECT_EQ(nothing_found.out(), "{\"topics\":[],\"decisions\":[],\"actionItems\":[]}\n");

  // The three tasks cover the three states of owner: absent leaves the key out, "You" is written
  // as is, and an empty string is kept as "owner":"". The topic shows that quotes are escaped
  // while the accented letter stays plain UTF-8.
  backend.extract_answer = {{{"Caf\u00e9 \"menu\"", "Prices up 5%."}},
                            {"Keep Friday"},
                            {{"Email the team", std::nullopt}, {"Book room", "You"}, {"Call", ""}}};
  CapturedStreams found;
  ASSERT_EQ(run(backend, found, {"extract", input_file("You: plan")}), 0);
  EXPECT_EQ(found.out(),
            "{\"topics\":[{\"topic\":\"Caf\u00e9 \\\"menu\\\"\",\"notes\":\"Prices up 5%.\"}],"
            "\"decisions\":[\"Keep Friday\"],\"actionItems\":[{\"text\":\"Email the team\"},"
            "{\"text\":\"Book room\",\"owner\":\"You\"},{\"text\":\"Call\",\"owner\":\"\"}]}\n");
}

// Each row sets up one state of the system and the model, and the expected text shows which check
// answers first.
TEST(LlmGeneration, FailuresInOrder) {
  struct Case {
    const char* name;
    bool supported;
    std::optional<apple_llm::UnavailableReason> reason;
    std::optional<std::string> model_error;
    std::vector<std::string> args;
    std::string stdout_text;
    std::string stderr_text;
    int code;
  };
  // Written once and shared by the rows that need a transcript, since no row changes it.
  const std::string file = input_file("You: text");
  using R = apple_llm::UnavailableReason;
  // The rows fix the order of the checks. Without a command the answer is "Invalid arguments."
  // even on an old system, but there an unknown command gets the version message, so system
  // support is checked before the command's name. An unavailable model is a normal answer for
  // status, with exit code 0 and JSON on standard output; for extract and synthesize it is an
  // error with exit code 1 and the reason on standard error.
  const std::vector<Case> cases = {
      {"no command on an old system", false, std::nullopt, std::nullopt, {}, "", "Invalid arguments.\n", 1},
      {"status on an old system", false, std::nullopt, std::nullopt, {"status"}, "",
       "Apple Foundation Models requires macOS 26.0 or later.\n", 1},
      {"unknown command on an old system", false, std::nullopt, std::nullopt, {"nope"}, "",
       "Apple Foundation Models requires macOS 26.0 or later.\n", 1},
      {"status available", true, std::nullopt, std::nullopt, {"status"},
       "{\"available\":true,\"status\":\"available\"}\n", "", 0},
      {"status downloading", true, R::model_not_ready, std::nullopt, {"status"},
       "{\"available\":false,\"status\":\"unavailable\",\"reason\":\"The on-device model is still downloading. Try "
       "again shortly.\"}\n",
       "", 0},
      {"extract while disabled", true, R::apple_intelligence_not_enabled, std::nullopt, {"extract", file}, "",
       "Enable Apple Intelligence in System Settings to generate summaries.\n", 1},
      {"synthesize, other reason", true, R::other, std::nullopt, {"synthesize", file}, "",
       "Apple Intelligence is unavailable on this device.\n", 1},
      {"model error passes through", true, std::nullopt, "Exceeded model context window size.", {"extract", file},
       "", "Exceeded model context window size.\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new back end and new streams for each row, so requests and output from one row cannot
    // reach the next.
    ScriptedBackend backend;
    backend.supported = c.supported;
    backend.reason = c.reason;
    backend.model_error = c.model_error;
    CapturedStreams streams;
    EXPECT_EQ(run(backend, streams, c.args), c.code);
    EXPECT_EQ(streams.out(), c.stdout_text);
    EXPECT_EQ(streams.err, c.stderr_text);
    // No model session is asked for while the model is unavailable.
    if (c.reason) {
      EXPECT_TRUE(backend.requests.empty());
    }
  }
}

}  // namespace
