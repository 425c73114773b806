// The export documents against golden files, labels, escapes and the format table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/files.hpp"
#include "common/json.hpp"
#include "history/export.hpp"
#include "support/test_env.hpp"

namespace json = common::json;
using audio::contract::AudioSource;
using history::ExportError;
using records::Segment;
using records::Session;
using records::SessionMode;
using records::SummaryResult;

namespace {

// Fixed sessions and segments are passed straight to history::export_document, with no store
// involved. The rich fixture fills the optional parts and carries characters special to HTML or
// Markdown, while the minimal one leaves those parts out. expect_golden compares whole documents
// with files on disk; the remaining tests check names, labels, escapes and headings against values
// written in place.
const std::string kAwkward = R"(_*\<script>&'")";

Session rich_session() {
  SummaryResult summary;
  summary.title = "Launch plan for *v2* & beyond";
  summary.summary = "We agreed on a date.\nOthers raised the budget_question.";
  summary.topics = {{"Schedule", "Ship on the 14th; <b>no</b> slips."}, {"Budget", "Costs \\ revenue"}};
  summary.decisions = {"Ship on the 14th", "Keep the 'beta' label"};
  // One action item has an owner and the other has none, so both ways of writing an item are
  // covered.
  summary.action_items = {{"Book the venue", std::string("Others")}, {"Write the \"notes\"", std::nullopt}};

  Session session;
  session.id = "session-1741064767123456000";
  session.mode = SessionMode::Capture;
  session.engine = records::EngineKind::AppleSpeech;
  session.sources = {AudioSource::Mic, AudioSource::System};
  // Stored with an offset: every label is shown in UTC.
  session.created_at = "2025-03-04T07:06:07.123456+02:00";
  // 3600 + 120 + 5 seconds, shown as 1:02:05.
  session.duration_ms = 3'725'000;
  session.title = "Launch plan for *v2* & beyond";
  session.summary = summary;
  session.summary_status = records::SummaryStatus::Done;
  return session;
}

// The start times sit at the edges of the labels: 999 ms still shows 0:00, 65'000 shows 1:05, and
// 3'725'999 shows 1:02:05 because milliseconds are cut off, not rounded. The second segment lacks
// both confidence and speaker, and the third has a line break inside its text.
std::vector<Segment> rich_segments() {
  const std::string id = "session-1741064767123456000";
  return {
      {id + "-segment-0", id, AudioSource::Mic, 0, 999, "Hello " + kAwkward, 0.875f, std::string("You")},
      {id + "-segment-1", id, AudioSource::System, 999, 65'000, "Nobody labelled this one.", std::nullopt,
       std::nullopt},
      {id + "-segment-2", id, AudioSource::System, 65'000, 70'500, "Costs\nare up.", 0.1f, std::string("Others")},
      {id + "-segment-3", id, AudioSource::Mic, 3'725'999, 3'726'000, "Bye.", std::nullopt, std::string("You")},
  };
}

// Title, summary and duration are left unset, so the exports must do without them.
Session minimal_session() {
  Session session;
  session.id = "session-1700000000000000000";
  session.mode = SessionMode::Dictation;
  session.engine = records::EngineKind::Whisper;
  session.sources = {AudioSource::Mic};
  session.created_at = "2023-11-14T22:13:20+00:00";
  return session;
}

// Compares with tests/export/golden/<name>; TALLOWMERE_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const std::string& content) {
  auto path = test_support::test_source_dir() / "export" / "golden" / name;
  // Any non-empty value switches to rewriting, even "0"; an unset or empty variable only compares.
  if (const char* update = std::getenv("TALLOWMERE_UPDATE_GOLDEN"); update && *update) {
    // The temporary stream closes at the end of this statement, so the read below sees the
    // complete new file. Binary mode keeps line endings as they are.
    std::ofstream(path, std::ios::binary) << content;
  }
  auto golden = common::files::read_all(path);
  // A failed ASSERT leaves just this helper, so the calling loop goes on to the other formats.
  ASSERT_TRUE(golden) << path << ": " << golden.error();
  EXPECT_EQ(content, *golden) << "golden file " << name;
}

}  // namespace

// Two fixtures in four formats make eight golden files, from rich.txt to minimal.html.
TEST(ExportDocuments, MatchGoldenFiles) {
  struct Fixture {
    const char* name;
    Session session;
    std::vector<Segment> segments;
  } fixtures[] = {{"rich", rich_session(), rich_segments()}, {"minimal", minimal_session(), {}}};
  struct Format {
    const char* argument;
    const char* extension;
    const char* mime;
  } formats[] = {{"txt", "txt", "text/plain;charset=utf-8"},
                 {"md", "md", "text/markdown;charset=utf-8"},
                 {"json", "json", "application/json;charset=utf-8"},
                 {"html", "html", "text/html;charset=utf-8"}};
  for (const auto& fixture : fixtures) {
    for (const auto& format : formats) {
      SCOPED_TRACE(std::string(fixture.name) + " as " + format.argument);
      auto exported = history::export_document(fixture.session, fixture.segments, format.argument);
      ASSERT_TRUE(exported) << exported.error().to_string();
      EXPECT_EQ(exported->mime_type, format.mime);
      expect_golden(std::string(fixture.name) + "." + format.extension, exported->content);
    }
  }
  auto rich = history::export_document(rich_session(), rich_segments(), "md");
  // 07:06:07 at +02:00 is 05:06:07 in UTC, and the file name uses the UTC time.
  EXPECT_EQ(rich->file_name, "tallowmere-capture-20250304-050607.md");
  auto minimal = history::export_document(minimal_session(), {}, "html");
  EXPECT_EQ(minimal->file_name, "tallowmere-dictation-20231114-221320.html");
}

// "text" and "txt" are two names for one format, as are "markdown" and "md", and the file
// extension is the short form in both cases.
TEST(ExportDocuments, FormatArgumentsAreExact) {
  auto as_text = history::export_document(rich_session(), rich_segments(), "text");
  auto as_txt = history::export_document(rich_session(), rich_segments(), "txt");
  ASSERT_TRUE(as_text && as_txt);
  EXPECT_EQ(as_text->content, as_txt->content);
  EXPECT_EQ(as_text->file_name, "tallowmere-capture-20250304-050607.txt");
  EXPECT_EQ(history::export_document(rich_session(), {}, "markdown")->file_name,
            "tallowmere-capture-20250304-050607.md");

  // Other letter case, a shortened name, an unknown format, an empty string and a leading space
  // are all refused, so arguments are neither folded nor trimmed.
  for (const char* refused : {"MD", "Text", "TXT", "htm", "srt", "", " json"}) {
    auto exported = history::export_document(rich_session(), rich_segments(), refused);
    ASSERT_FALSE(exported) << refused;
    EXPECT_EQ(exported.error().to_string(), "unsupported export format");
  }
}

// A time that can't be parsed doesn't stop the export: the document shows the stored text as it
// is, and the file name says "unknown-time". With no duration set, the Duration line is missing
// too.
TEST(ExportDocuments, UnreadableCreationTimeStillExports) {
  auto session = minimal_session();
  session.created_at = "yesterday at noon";
  auto exported = history::export_document(session, {}, "txt");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->file_name, "tallowmere-dictation-unknown-time.txt");
  EXPECT_EQ(exported->content, "Tallowmere Dictation\nCreated: yesterday at noon\nEngine: Whisper\n\nTranscript");
  // A negative offset is added to reach UTC: 00:30 plus 1:30 gives 02:00.
  EXPECT_EQ(history::format_export_time("2025-01-01T00:30:00-01:30"), "2025-01-01 02:00:00 UTC");
}

// Labels round down, so 3'599'999 ms is 59:59. The hour part appears from 3'600'000 ms on, and
// hours don't wrap at a day: 90'061'000 ms is 25:01:01.
TEST(ExportDocuments, DurationLabels) {
  struct Case {
    std::uint64_t ms;
    const char* label;
  } cases[] = {{0, "0:00"},          {999, "0:00"},           {65'000, "1:05"},      {3'599'999, "59:59"},
               {3'600'000, "1:00:00"}, {3'725'000, "1:02:05"}, {90'061'000, "25:01:01"}};
  for (const auto& c : cases) EXPECT_EQ(history::format_duration_label(c.ms), c.label) << c.ms;
}

TEST(ExportDocuments, Escapes) {
  EXPECT_EQ(history::escape_html(kAwkward), R"(_*\&lt;script&gt;&amp;&#39;&quot;)");
  // An ampersand is escaped even where it already begins an entity, so the reader sees the
  // original text.
  EXPECT_EQ(history::escape_html("&amp;"), "&amp;amp;");
  // Markdown escaping leaves angle brackets, ampersands and quotes alone.
  EXPECT_EQ(history::markdown_escape(kAwkward), R"(\_\*\\<script>&'")");
  // The backslash gets its own escape as well as the asterisk, so the input's backslash stays
  // visible and doesn't act as an escape.
  EXPECT_EQ(history::markdown_escape("a\\*b"), R"(a\\\*b)");
}

// Each list of the summary brings its heading only when it has entries.
TEST(ExportDocuments, EmptySummaryListsHaveNoHeading) {
  auto session = minimal_session();
  // Just the decisions list has an entry; topics and action items are empty.
  session.summary = SummaryResult{"T", "S", {}, {"Go"}, {}};
  struct Case {
    const char* format;
    const char* present;
    std::vector<const char*> absent;
  } cases[] = {{"txt", "\nDecisions\n- Go\n", {"Topics", "Action items"}},
               {"md", "\n### Decisions\n- Go\n", {"Topics", "Action items"}},
               {"html", "<p>S</p><h3>Decisions</h3><ul><li>Go</li></ul></section>", {"Topics", "Action items"}}};
  // The HTML case expects the heading right after the summary paragraph and the section's end
  // right after the list, so nothing may stand in for the empty lists.
  for (const auto& c : cases) {
    auto exported = history::export_document(session, {}, c.format);
    ASSERT_TRUE(exported);
    EXPECT_NE(exported->content.find(c.present), std::string::npos) << c.format << "\n" << exported->content;
    for (const char* heading : c.absent) EXPECT_EQ(exported->content.find(heading), std::string::npos) << c.format;
  }
}

// Fixes the key names, their order and the escaping: the line break in the content comes out as a
// backslash and an n.
TEST(ExportDocuments, ExportedSessionJson) {
  history::ExportedSession exported{"a.txt", "text/plain;charset=utf-8", "x\ny"};
  EXPECT_EQ(json::dump_compact(json::Json(exported)),
            R"({"fileName":"a.txt","mimeType":"text/plain;charset=utf-8","content":"x\ny"})");
}
