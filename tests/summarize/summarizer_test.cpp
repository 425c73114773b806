// The summarizer: speaker transcript, sections, filters, caps and digest, and whole
// summaries run against the scripted fake program.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "fake_helper.hpp"
#include "summarize/summarizer.hpp"

namespace {

using common::json::Json;
using summarize::SummarizeError;
using summarize_test::FakeHelper;
namespace contract = records;

// Checks the summarizer's steps one by one and then whole runs of it. The step tests feed tables
// or hand-built notes and compare text, counts and lengths. The whole-run tests create a
// FakeHelper first, queue one extract answer per expected section and then a synthesize answer,
// call the summarizer, and compare both its result and the recorded calls. The answers are
// consumed in the order queued, so that order must match the order of the runs.
records::Segment segment(std::uint64_t start_ms, std::string text,
                                    std::optional<std::string> speaker = std::nullopt) {
  records::Segment s;
  s.start_ms = start_ms;
  s.end_ms = start_ms + 1000;
  s.text = std::move(text);
  s.speaker_label = std::move(speaker);
  return s;
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Counts characters, not bytes: 1,800 two-byte letters give 1,800, not 3,600.
std::vector<std::size_t> lengths(const std::vector<std::string>& texts) {
  std::vector<std::size_t> out;
  for (const auto& t : texts) out.push_back(common::utf8::count_scalars(t));
  return out;
}

std::string extract_json(const std::vector<records::Topic>& topics, const std::vector<std::string>& decisions = {},
                         const std::vector<records::ActionItem>& items = {}) {
  // The three keys are present even when their lists are empty, because an answer without
  // "decisions" is refused, as the Failures test shows.
  Json out{{"topics", Json::array()}, {"decisions", decisions}, {"actionItems", Json::array()}};
  for (const auto& t : topics) out["topics"].push_back(Json{{"topic", t.topic}, {"notes", t.notes}});
  for (const auto& i : items) {
    Json item{{"text", i.text}};
    // The owner key is left out, not set to null, when an item has no owner.
    if (i.owner) item["owner"] = *i.owner;
    out["actionItems"].push_back(item);
  }
  return out.dump() + "\n";
}

TEST(FormatTranscript, SpeakerBlocks) {
  using records::Segment;
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::string expected;
  };
  // A block spans less than 30 seconds from its first segment: 29,999 ms still joins the block
  // begun at 0, while 30,000 ms opens a new one although it comes 1 ms later. In the case that
  // goes back from 5,000 to 1,000 ms, a plain subtraction of unsigned times would wrap to a huge
  // gap and split the block.
  const std::vector<Case> cases = {
      {"window measured from the block's start",
       {segment(0, "one", "You"), segment(10'000, " two ", "You"), segment(29'999, "three", "You"),
        segment(30'000, "four", "You")},
       "You: one two three\nYou: four"},
      {"another speaker in between",
       {segment(0, "a", "You"), segment(5'000, "b", "Others"), segment(8'000, "c", "You")},
       "You: a\nOthers: b\nYou: c"},
      {"no label, blank text skipped without breaking the block",
       {segment(0, "hello"), segment(1'000, "   "), segment(2'000, "again"), segment(3'000, "\n", "You")},
       "Speaker: hello again"},
      {"earlier start counts as no time", {segment(5'000, "x", "File"), segment(1'000, "y", "File")}, "File: x y"},
      {"label kept as stored", {segment(0, "x", " You"), segment(1, "y", "You")}, " You: x\nYou: y"},
      {"nothing", {}, ""},
      {"all blank", {segment(0, " "), segment(1, "\t")}, ""},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, as the rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize::format_transcript(c.segments), c.expected);
  }
}

TEST(SplitSections, PackedByCharacters) {
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<std::size_t> expected;
  };
  // The limit is 1,800 characters and the line break between two lines counts: 1,000 + 1 + 799 is
  // exactly 1,800 and stays together, while 1,000 + 1 + 800 is one too many. A line longer than
  // the limit starts a section of its own instead of filling up the one before, hence 2, 1,800 and
  // 100 in the last row.
  const std::vector<Case> cases = {
      {"one long line", std::string(4000, 'a'), {1800, 1800, 400}},
      {"long multi-byte line", repeat("\u65e5", 4000), {1800, 1800, 400}},
      {"1000 and 799 share", std::string(1000, 'a') + "\n" + std::string(799, 'b'), {1800}},
      {"1000 and 800 split", std::string(1000, 'a') + "\n" + std::string(800, 'b'), {1000, 800}},
      {"multi-byte 1000 and 799 share", repeat("\u00e9", 1000) + "\n" + repeat("\u00e9", 799), {1800}},
      {"CRLF removed", "a\r\nb", {3}},
      {"long line after a short one", "ab\n" + std::string(1900, 'c'), {2, 1800, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lengths(summarize::split_sections(c.transcript)), c.expected);
  }
  // The length 3 above would also fit "a\rb", so the text itself is checked to show that the
  // carriage return is what goes.
  EXPECT_EQ(summarize::split_sections("a\r\nb")[0], "a\nb");
}

TEST(FilterNotes, LabelsNotesLimitAndCaps) {
  summarize::apple_llm::SectionExtract notes;
  // Six of these nine go: " You " matches once its spaces are trimmed, and both blank labels are
  // dropped. The lower-case "you" and "others" stay, so those two names are matched with their
  // case.
  for (const char* label : {" You ", "Others", "SPEAKER", "Speaker", "", "  ", "you", "others", "Budget"}) {
    notes.topics.push_back({label, "short"});
  }
  // One character over the limit drops the whole topic; the notes are not shortened. The next
  // topic has 400 characters in 800 bytes and stays, so the limit counts characters.
  notes.topics.push_back({"Too long", std::string(401, 'n')});
  notes.topics.push_back({"At the limit", repeat("\u00e9", 400)});
  // Two decisions and one action item more than the caps of 10 and 12. The last ones kept, d9 and
  // a11, show that the surplus is cut from the end.
  for (int i = 0; i < 12; ++i) notes.decisions.push_back(fmt::format("d{}", i));
  for (int i = 0; i < 13; ++i) notes.action_items.push_back({fmt::format("a{}", i), std::nullopt});
  auto kept = summarize::filter_notes(notes);
  std::vector<std::string> labels;
  for (const auto& t : kept.topics) labels.push_back(t.topic);
  EXPECT_EQ(labels, (std::vector<std::string>{"you", "others", "Budget", "At the limit"}));
  EXPECT_EQ(kept.decisions.size(), 10u);
  EXPECT_EQ(kept.decisions.back(), "d9");
  EXPECT_EQ(kept.action_items.size(), 12u);
  EXPECT_EQ(kept.action_items.back().text, "a11");
}

TEST(BuildDigest, LinesCutAndLimit) {
  summarize::apple_llm::SectionExtract notes;
  // The first note loses its outer spaces; the second is cut to 100 characters followed by an
  // ellipsis.
  notes.topics = {{"Plan", "  Ship on Friday.  "}, {"Long", repeat("\u00e9", 400)}};
  notes.decisions = {"Keep it small"};
  EXPECT_EQ(summarize::build_digest(notes),
            "- Plan: Ship on Friday.\n- Long: " + repeat("\u00e9", 100) + "\u2026\n- decision: Keep it small");

  // 19 lines of 100 characters fill 1,918; a line of 82 would reach 2,000 and ends the
  // digest even though a shorter line follows.
  summarize::apple_llm::SectionExtract full;
  for (int i = 0; i < 19; ++i) full.decisions.push_back(std::string(88, 'x'));  // "- decision: " + 88 = 100
  full.decisions.push_back(std::string(70, 'y'));
  // With its prefix this line has 13 characters and would fit, 1,918 + 1 + 13 = 1,932, so its
  // absence shows that building stops at the first line that does not fit.
  full.decisions.push_back("z");
  auto digest = summarize::build_digest(full);
  EXPECT_EQ(common::utf8::count_scalars(digest), 19u * 100 + 18);
  EXPECT_EQ(digest.find('y'), std::string::npos);
  EXPECT_EQ(digest.find('z'), std::string::npos);
  full.decisions[19] = std::string(69, 'y');  // 1,918 + 81 < 2,000: fits, 2,000 with its line break
  // The "z" line is still in the list but has no room left, so the count stays at 2,000.
  EXPECT_EQ(common::utf8::count_scalars(summarize::build_digest(full)), 2000u);

  summarize::apple_llm::SectionExtract huge;
  // The first line would be 12 + 1,990 = 2,002 characters. It is left out whole, not cut, and the
  // short one after it is not tried, so the digest is empty.
  huge.decisions = {std::string(1990, 'x'), "short"};
  EXPECT_EQ(summarize::build_digest(huge), "");
}

TEST(Generate, OneExtractPerSectionThenOneSynthesis) {
  // With their labels the lines have 1,005 and 908 characters. Together with a line break that is
  // 1,914, over the limit of 1,800, so two extract runs are expected.
  const std::string first(1000, 'a'), second(900, 'b');
  FakeHelper fake;
  fake.answer(extract_json({{"Budget", "The budget rises 5% next year, says Others."}}, {"Hire two people"},
                           {{"Send the plan", "You"}}));
  // The topic labelled "You" is there to be filtered out; it must appear neither in the digest nor
  // in the result.
  fake.answer(extract_json({{"You", "dropped"}, {"Hiring", "Two engineers in March."}}, {},
                           {{"Book a room", std::nullopt}}));
  fake.answer("{\"title\":\"Budget and hiring\",\"summary\":\"A/B plans.\",\"language\":\"de\"}\n");

  // The outer blanks, the carriage return and the trailing line breaks must all be gone from the
  // inputs compared below.
  auto result = summarize::generate("  You: " + first + "\r\nOthers: " + second + "\n\n", std::string("de"));
  // Stops the test here on failure, since the result is dereferenced further down.
  ASSERT_TRUE(result.has_value()) << result.error().text;

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args[0], "extract");
  EXPECT_EQ(calls[0].input, "You: " + first);
  EXPECT_EQ(calls[1].input, "Others: " + second);
  EXPECT_EQ(calls[2].args[0], "synthesize");
  // The language is the last argument of the extract runs as well as of the synthesize run.
  for (const auto& call : calls) EXPECT_EQ(call.args.back(), "de");
  // The notes of both sections are merged before the digest is built, so the second section's
  // topic comes ahead of the first one's decision. The action items are not part of the digest.
  EXPECT_EQ(calls[2].input,
            "- Budget: The budget rises 5% next year, says Others.\n- Hiring: Two engineers in March.\n"
            "- decision: Hire two people");

  // Title and summary come from the synthesize answer, while topics, decisions and action items
  // come from the merged extracts in section order.
  const records::SummaryResult expected{
      "Budget and hiring",
      "A/B plans.",
      {{"Budget", "The budget rises 5% next year, says Others."}, {"Hiring", "Two engineers in March."}},
      {"Hire two people"},
      {{"Send the plan", "You"}, {"Book a room", std::nullopt}}};
  EXPECT_EQ(*result, expected);
  // The input files handed to the program must be gone by the time generate returns.
  EXPECT_TRUE(summarize_test::leftover_inputs().empty());
}

TEST(Generate, TwentyTopicsOverThreeSectionsKeepTheFirstFourteen) {
  FakeHelper fake;
  std::vector<std::string> expected_labels;
  int next = 0;
  // Twenty topics in all. The first two sections already fill the fourteen places, so nothing of
  // the third is kept.
  for (int section : {7, 7, 6}) {
    std::vector<records::Topic> topics;
    for (int i = 0; i < section; ++i, ++next) topics.push_back({"Topic " + std::to_string(next), "notes"});
    fake.answer(extract_json(topics));
  }
  for (int i = 0; i < 14; ++i) expected_labels.push_back("Topic " + std::to_string(i));
  fake.answer("{\"title\":\"t\",\"summary\":\"s\"}");

  // No two neighbouring lines fit together: 1,500 + 1 + 1,500 is 3,001 and 1,500 + 1 + 400 is
  // 1,901. That gives three sections, matching the three extract answers, and four runs with the
  // synthesis.
  const std::string transcript = std::string(1500, 'a') + "\n" + std::string(1500, 'b') + "\n" + std::string(400, 'c');
  auto result = summarize::generate(transcript, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  std::vector<std::string> labels;
  for (const auto& t : result->topics) labels.push_back(t.topic);
  EXPECT_EQ(labels, expected_labels);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  // What remains is the mode word and the path of the input file.
  EXPECT_EQ(calls[3].args.size(), 2u);  // no language
  // Fourteen lines have thirteen breaks between them, so the digest too holds just the topics that
  // were kept.
  EXPECT_EQ(std::count(calls[3].input.begin(), calls[3].input.end(), '\n'), 13);
}

TEST(Generate, MultiByteTranscriptPackedByCharacters) {
  // 1,000 + 799 characters of two-byte text share one request although they are 3,599 bytes.
  FakeHelper fake;
  fake.answer(extract_json({{"\u00c9t\u00e9", "notes"}}));
  fake.answer("{\"title\":\"t\",\"summary\":\"s\"}");
  const std::string transcript = repeat("\u00e9", 1000) + "\n" + repeat("\u00e9", 799);
  ASSERT_TRUE(summarize::generate(transcript, std::nullopt).has_value());
  auto calls = fake.calls();
  // One extract and one synthesis; packing by bytes would have needed further extract runs.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, transcript);
}

TEST(Generate, Failures) {
  {
    SCOPED_TRACE("blank transcript runs nothing");
    FakeHelper fake;
    // U+3000 is a space outside ASCII, so the blank check has to know Unicode white space as well.
    auto result = summarize::generate(" \n\u3000\t", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SummarizeError::empty_transcript());
    EXPECT_EQ(to_string(result.error()), "Transcript is empty.");
    EXPECT_TRUE(fake.calls().empty());
  }
  {
    SCOPED_TRACE("an early failure stops later runs");
    FakeHelper fake;
    fake.answer("", "This device does not support Apple Intelligence.\n", "1");
    // Queued so that a wrongly continued second run would find an answer; the call count of 1 then
    // proves that there was none.
    fake.answer(extract_json({}));
    auto result = summarize::generate(std::string(1500, 'a') + "\n" + std::string(1500, 'b'), std::nullopt);
    ASSERT_FALSE(result.has_value());
    // The line break after the message is stripped. Exit code 1 gives "unavailable" here but
    // "failed" in the empty-digest case below, so the code alone does not settle the kind.
    EXPECT_EQ(result.error(), SummarizeError::unavailable("This device does not support Apple Intelligence."));
    EXPECT_EQ(fake.calls().size(), 1u);
  }
  {
    SCOPED_TRACE("an extract answer missing decisions");
    FakeHelper fake;
    // The other two keys are valid, so the missing one must cause the error and must not be taken
    // for an empty list.
    fake.answer("{\"topics\":[],\"actionItems\":[]}");
    auto result = summarize::generate("You: hi", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SummarizeError::Kind::Failed);
    EXPECT_TRUE(result.error().text.starts_with("invalid extract response: ")) << result.error().text;
    EXPECT_NE(result.error().text.find("decisions"), std::string::npos) << result.error().text;
    EXPECT_EQ(fake.calls().size(), 1u);
  }
  {
    SCOPED_TRACE("an unreadable synthesize answer");
    FakeHelper fake;
    fake.answer(extract_json({{"Plan", "n"}}));
    // Exit code 0 with no output: the run itself succeeds and the failure comes from parsing its
    // answer.
    fake.answer("");
    auto result = summarize::generate("You: hi", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, SummarizeError::Kind::Failed);
    EXPECT_TRUE(result.error().text.starts_with("invalid synthesize response: ")) << result.error().text;
  }
  {
    SCOPED_TRACE("nothing left for the digest: the program refuses the empty input");
    FakeHelper fake;
    // The only topic is filtered out and there are no decisions, so the digest is empty. The
    // synthesize run is made all the same, and its refusal becomes the result.
    fake.answer(extract_json({{"You", "hello"}}));
    fake.answer("", "Transcript is empty.\n", "1");
    auto result = summarize::generate("You: hello", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SummarizeError::failed("Transcript is empty."));
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].input, "");
  }
  // Checked after the blocks, so it covers the input files of all the failing runs above.
  EXPECT_TRUE(summarize_test::leftover_inputs().empty());
}

TEST(Generate, FromSegments) {
  FakeHelper fake;
  fake.answer(extract_json({{"Greeting", "They said hello."}}));
  fake.answer("{\"title\":\"Hello\",\"summary\":\"A greeting.\"}");
  // The two speakers differ, so they form two blocks on separate lines even though they start just
  // one second apart.
  auto result = summarize::generate_from_segments({segment(0, "hi", "You"), segment(1000, "hello", "Others")},
                                                  std::string("en"));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(result->title, "Hello");
  EXPECT_EQ(fake.calls().at(0).input, "You: hi\nOthers: hello");
}

}  // namespace
