// Language identification of a transcript, and the Unicode-aware trimming it relies on.
#include <memory>

#include <compact_lang_det.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "speech_program.hpp"

namespace apple_speech {

namespace {

// Fewer user-perceived characters than this say too little about a language.
constexpr int kMinimumCharacters = 8;

int count_characters(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return text.countChar32();
  characters->setText(text);
  int count = 0;
  characters->first();
  while (characters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

// White_Space covers line feeds, carriage returns and the Unicode line separators too.
bool is_space_or_break(UChar32 c) { return u_isUWhiteSpace(c); }

}  // namespace

std::string trim_whitespace(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0;
  int32_t end = unicode.length();
  while (start < end && is_space_or_break(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
  while (end > start) {
    int32_t previous = unicode.moveIndex32(end, -1);
    if (!is_space_or_break(unicode.char32At(previous))) break;
    end = previous;
  }
  std::string out;
  unicode.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::optional<DetectedLanguage> TallowmereAppleSpeech::detect_language(std::string_view text) {
  const std::string trimmed = trim_whitespace(text);
  if (count_characters(icu::UnicodeString::fromUTF8(trimmed)) < kMinimumCharacters) return std::nullopt;

  CLD2::Language languages[3];
  int percents[3] = {};
  int text_bytes = 0;
  bool reliable = false;
  // The summary answer falls back to English even for gibberish; the ranked
  // candidates say "unknown" instead, so the first of those is the answer.
  CLD2::DetectLanguageSummary(trimmed.data(), static_cast<int>(trimmed.size()), true, languages, percents,
                              &text_bytes, &reliable);
  if (languages[0] == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  std::string code = CLD2::LanguageCode(languages[0]);
  if (code.empty() || code == "un") return std::nullopt;
  if (code == "iw") code = "he";  // the recogniser's old code for Hebrew
  return DetectedLanguage{code, percents[0] / 100.0};
}

}  // namespace apple_speech
