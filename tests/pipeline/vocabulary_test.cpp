// Bias terms and vocabulary replacements.
#include <gtest/gtest.h>

#include "pipeline/vocabulary.hpp"

namespace vocabulary = pipeline::vocabulary;
using settings::VocabularyEntry;
using records::TranscriptionResult;
using records::TranscriptSegment;

TEST(Vocabulary, BiasTermsAreTrimmedUniqueAndInOrder) {
  // Only the second text of an entry becomes a term. " Foo" and "Foo" are equal once trimmed and
  // count once, while "foo" stays because case matters. The no-break space counts as whitespace,
  // so the last entry yields nothing.
  std::vector<VocabularyEntry> entries = {{"a", " Foo"}, {"b", "Foo"}, {"c", ""}, {"d", "Bar\t"}, {"e", "foo"},
                                          {"f", "\u00a0 "}};
  EXPECT_EQ(vocabulary::bias_terms(entries), (std::vector<std::string>{"Foo", "Bar", "foo"}));
}

TEST(Vocabulary, ReplacementsChainAndIgnoreWordBoundaries) {
  // Entries run one after another over the whole text: "ab" becomes "bb" and then "cc". Within one
  // entry the scan goes left to right and skips what it has just written, so "aaa" gives "ba" and
  // "aba" gives "aabaa" without looping. An empty search text changes nothing.
  struct Case {
    std::vector<VocabularyEntry> entries;
    std::string text;
    std::string expected;
  } cases[] = {
      {{{"a", "b"}, {"b", "c"}}, "ab", "cc"},
      {{{"", "x"}}, "ab", "ab"},
      {{{"cat", "dog"}}, "concatenate cat", "condogenate dog"},
      {{{"aa", "b"}}, "aaa", "ba"},
      {{{"Cat", "dog"}}, "cat", "cat"},
      {{{" x", "y"}}, "a x", "ay"},
      {{{"a", "aa"}}, "aba", "aabaa"},
  };
  for (const auto& c : cases) {
    TranscriptionResult result;
    result.text = c.text;
    result.detected_language = "en";
    // The second segment holds none of the search texts, so it must come through unchanged even in
    // the row with an empty one.
    result.segments = {TranscriptSegment{.start_ms = 5, .end_ms = 9, .text = c.text},
                       TranscriptSegment{.start_ms = 9, .end_ms = 12, .text = "zzz 0"}};
    vocabulary::apply_vocabulary(result, c.entries);
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.segments[0].text, c.expected);
    EXPECT_EQ(result.segments[1].text, "zzz 0");
    EXPECT_EQ(result.segments[0].start_ms, 5u);
    EXPECT_EQ(result.detected_language, "en");
  }
}
