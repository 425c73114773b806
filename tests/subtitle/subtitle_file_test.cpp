// SRT and WebVTT texts, checked exactly and against ffmpeg reading them back.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "common/process.hpp"
#include "subtitle/subtitle_file.hpp"
#include "support/test_env.hpp"
#include "support_cues.hpp"

using records::Segment;
using records::Session;
using subtitle::segments_to_srt;
using subtitle::segments_to_vtt;

namespace {

// Builds segments by hand and checks the subtitle text made from them in two ways: against literal
// SRT and WebVTT strings, and by having ffmpeg read the written files back. For the second way,
// written_and_read saves the text under the test root and passes its path to read_cues, which
// returns cues or an error text. The export and file-writing tests take the output of
// segments_to_srt and segments_to_vtt as their expected content, so the exact layout is pinned by
// the tests that spell it out. The segments made here differ only in times and text.
Segment segment(std::uint64_t start, std::uint64_t end, std::string text) {
  return Segment{"s-segment-x", "s", audio::contract::AudioSource::Mic, start, end, std::move(text), {}, {}};
}

// The segments written as an SRT or WebVTT file in `folder`, and what ffmpeg reads from it.
std::expected<std::vector<test_cues::Cue>, std::string> written_and_read(const std::vector<Segment>& segments,
                                                                         const std::string& folder,
                                                                         std::string_view format) {
  // Each calling test passes its own folder name, so the cues.srt of one test does not overwrite
  // that of another.
  auto dir = test_support::test_root() / folder;
  std::filesystem::create_directories(dir);
  auto path = dir / fmt::format("cues.{}", format);
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // ffmpeg opens the file. Binary mode keeps the line ends exactly as they were produced.
  std::ofstream(path, std::ios::binary) << (format == "srt" ? segments_to_srt(segments) : segments_to_vtt(segments));
  return test_cues::read_cues(path);
}

}  // namespace

// Lines are trimmed, blank ones dropped and the rest joined with a single newline. This matters
// because a blank line ends a cue in both formats. Trimming also covers wide Unicode spaces such
// as U+00A0 and U+3000.
TEST(SubtitleText, CueTextNormalisation) {
  struct Case {
    const char* text;
    const char* cue;
  } cases[] = {
      {"  line one \r\n\r\n line two", "line one\nline two"},
      {"one\n\n\ntwo\n", "one\ntwo"},
      {" \t\r\n  \n", ""},
      {"", ""},
      {"\u00a0wide\u3000", "wide"},
      {"a\rb", "a\rb"},  // a lone carriage return is no line break
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle::normalize_subtitle_text(c.text), c.cue) << c.text;
}

TEST(SubtitleText, SrtAndVttLayouts) {
  // The second segment starts and ends at 1500, and its cue is expected to end at 1501: a cue
  // lasts at least one millisecond.
  std::vector<Segment> two{segment(0, 1500, "First"), segment(1500, 1500, "Second")};
  EXPECT_EQ(segments_to_srt(two),
            "1\n00:00:00,000 --> 00:00:01,500\nFirst\n\n2\n00:00:01,500 --> 00:00:01,501\nSecond\n");
  // WebVTT differs from SRT in its header, the missing cue numbers and the full stop before the
  // milliseconds.
  EXPECT_EQ(segments_to_vtt(two),
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nFirst\n\n00:00:01.500 --> 00:00:01.501\nSecond\n");
  EXPECT_EQ(segments_to_srt({}), "");
  // Without segments SRT is an empty text, but WebVTT keeps its header.
  EXPECT_EQ(segments_to_vtt({}), "WEBVTT\n\n");

  // The first case splits 3'723'004 ms into 1 h (3'600'000), 2 min (120'000), 3 s and 4 ms. Hours
  // have at least two digits and grow when needed, so 360'000'000 ms gives 100. An end before the
  // start, 5000 to 1000, becomes start plus one, 5001.
  struct Case {
    std::uint64_t start, end;
    const char* srt_times;
    const char* vtt_times;
  } cases[] = {
      {3'723'004, 3'723'005, "01:02:03,004 --> 01:02:03,005", "01:02:03.004 --> 01:02:03.005"},
      {360'000'000, 360'000'999, "100:00:00,000 --> 100:00:00,999", "100:00:00.000 --> 100:00:00.999"},
      {5000, 1000, "00:00:05,000 --> 00:00:05,001", "00:00:05.000 --> 00:00:05.001"},  // end before start
      {59'999, 60'000, "00:00:59,999 --> 00:01:00,000", "00:00:59.999 --> 00:01:00.000"},
  };
  for (const auto& c : cases) {
    std::vector<Segment> one{segment(c.start, c.end, "x")};
    EXPECT_EQ(segments_to_srt(one), fmt::format("1\n{}\nx\n", c.srt_times));
    EXPECT_EQ(segments_to_vtt(one), fmt::format("WEBVTT\n\n{}\nx\n", c.vtt_times));
  }
  // A blank segment still takes its number, with an empty text line.
  EXPECT_EQ(segments_to_srt({segment(0, 10, "  ")}), "1\n00:00:00,000 --> 00:00:00,010\n\n");
}

// ffmpeg parses what we write into the cues we meant; blank cues it skips, and they
// must not disturb the cues after them.
TEST(SubtitleText, FfmpegReadsTheFilesBack) {
  // The blank third segment sits in the middle, so that the cues after it show whether it
  // disturbed them. The last start, 362'439'500 ms, is 100:40:39.500, which needs three digits for
  // the hours.
  std::vector<Segment> segments{
      segment(0, 1500, "  line one \r\n\r\n line two"),
      segment(1500, 1500, "touching"),
      segment(2000, 2500, " \r\n "),
      segment(9000, 4000, "end before start"),
      segment(362'439'500, 362'441'000, "past a hundred hours"),
  };
  // Five segments give four cues, with the text normalised and the ends at 1500 and 4000 raised to
  // 1501 and 9001.
  std::vector<test_cues::Cue> expected{
      {0, 1500, "line one\nline two"},
      {1500, 1501, "touching"},
      {9000, 9001, "end before start"},
      {362'439'500, 362'441'000, "past a hundred hours"},
  };
  for (const char* format : {"srt", "vtt"}) {
    SCOPED_TRACE(format);
    auto cues = written_and_read(segments, "readback", format);
    // Stops the test before the result is dereferenced, and shows the message from ffmpeg or from
    // the parser.
    ASSERT_TRUE(cues) << cues.error();
    EXPECT_EQ(*cues, expected);
  }
}

TEST(SubtitleText, ExportSubtitleFormats) {
  Session session;
  session.id = "session-42";
  std::vector<Segment> one{segment(0, 1000, "Hi")};
  auto srt = subtitle::export_subtitle(session, one, "srt");
  ASSERT_TRUE(srt);
  EXPECT_EQ(srt->file_name, "tallowmere-session-42.srt");
  EXPECT_EQ(srt->mime_type, "application/x-subrip;charset=utf-8");
  EXPECT_EQ(srt->content, segments_to_srt(one));
  auto vtt = subtitle::export_subtitle(session, one, "vtt");
  ASSERT_TRUE(vtt);
  EXPECT_EQ(vtt->file_name, "tallowmere-session-42.vtt");
  EXPECT_EQ(vtt->mime_type, "text/vtt;charset=utf-8");
  EXPECT_EQ(vtt->content, segments_to_vtt(one));
  // Pins the key names, their order and the escaped newlines of the JSON form.
  EXPECT_EQ(common::json::dump_compact(common::json::Json(*vtt)),
            R"({"fileName":"tallowmere-session-42.vtt","mimeType":"text/vtt;charset=utf-8","content":"WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nHi\n"})");
  // The format name must match exactly: other letter case, the long name and an empty name are all
  // refused.
  for (const char* refused : {"SRT", "Vtt", "webvtt", "ass", ""}) {
    auto result = subtitle::export_subtitle(session, one, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().to_string(), "unsupported subtitle format");
  }
}

TEST(SubtitleText, WriteSubtitleFile) {
  std::vector<Segment> one{segment(0, 1000, "Hi")};
  auto path = test_support::test_root() / "out.srt";
  // The old content has 49 characters and the new one 35, so a write without truncation would
  // leave 14 old characters at the end.
  std::ofstream(path) << "an older, longer file that must be truncated away";
  ASSERT_TRUE(subtitle::write_subtitle_file(one, path));
  EXPECT_EQ(*common::files::read_all(path), segments_to_srt(one));

  // The parent folder is not created on the way; the system's error text follows a fixed prefix.
  auto missing = subtitle::write_subtitle_file(one, test_support::test_root() / "no-such-dir" / "x.srt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "failed to prepare subtitles: No such file or directory");
}

// Text that looks like cue syntax stays text: every segment is one cue, read back
// by ffmpeg with its words.
TEST(SubtitleText, CueSyntaxInTheTextStaysInsideItsCue) {
  // The first text carries a cue number and a time line of its own, but no blank line, so it stays
  // within one cue as long as its arrow is broken up.
  std::vector<Segment> segments{
      segment(0, 4000, "before\n2\n00:00:05,000 --> 00:00:09,000\nsmuggled"),
      segment(4000, 8000, "Tom & Jerry <b>bold</b> a-->b c--->d"),
  };
  // SRT text is not escaped, so the ampersand and tags stay. Only the arrow is shortened, with its
  // whole run of hyphens: replacing just the last three characters of "--->" by "->" would leave a
  // new "-->".
  EXPECT_EQ(segments_to_srt(segments),
            "1\n00:00:00,000 --> 00:00:04,000\nbefore\n2\n00:00:05,000 -> 00:00:09,000\nsmuggled\n\n"
            "2\n00:00:04,000 --> 00:00:08,000\nTom & Jerry <b>bold</b> a->b c->d\n");
  // In WebVTT the characters &, < and > become entities, which also breaks the arrow, while the
  // hyphens keep their number.
  EXPECT_EQ(segments_to_vtt(segments),
            "WEBVTT\n\n00:00:00.000 --> 00:00:04.000\nbefore\n2\n00:00:05,000 --&gt; 00:00:09,000\nsmuggled\n\n"
            "00:00:04.000 --> 00:00:08.000\nTom &amp; Jerry &lt;b&gt;bold&lt;/b&gt; a--&gt;b c---&gt;d\n");

  for (const char* format : {"srt", "vtt"}) {
    SCOPED_TRACE(format);
    auto cues = written_and_read(segments, "syntax", format);
    ASSERT_TRUE(cues) << cues.error();
    // A time line taken as syntax would make a third cue here.
    ASSERT_EQ(cues->size(), 2u);
    EXPECT_EQ((*cues)[0].start_ms, 0u);
    EXPECT_EQ((*cues)[0].end_ms, 4000u);
    EXPECT_TRUE((*cues)[0].text.ends_with("smuggled")) << (*cues)[0].text;
    EXPECT_EQ((*cues)[1].start_ms, 4000u);
    // The plain ampersand must come back from both formats, so the WebVTT entity has to be decoded
    // on reading.
    EXPECT_NE((*cues)[1].text.find("Tom & Jerry"), std::string::npos) << (*cues)[1].text;
  }
}
