// Full-text search over the segments, the history browser's previews and the
// retention rule.
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "history/history_store.hpp"
#include "history/rows.hpp"

namespace history {

namespace {

// Turns a user's query into a full-text expression and runs it, builds preview texts for sessions,
// and deletes sessions that are too old or too many. Both search entry points follow one path: the
// checks, the split into words, the quoted terms, then a joined query whose rows become results;
// they differ in the connection they run on. Lookups made once per session reuse one prepared
// statement, reset and bound again each time. This constant is the number of sessions the
// retention rule keeps.
constexpr std::int64_t kMaxSessions = 1000;

// U8_NEXT gives a negative value for an ill-formed byte sequence; the sign test makes such bytes
// part of a word instead of a separator.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// What the unicode61 tokenizer keeps as part of a token by default: letters,
// numbers and private-use characters. A word with none of them is no token at all.
bool is_token_character(UChar32 c) {
  if (c < 0) return false;
  // The macro gives one bit for the character's general category, so a single AND tests the whole
  // set: "a" (Ll) falls under the letters, "-" (Pd) under none of the three.
  auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0;
}

struct Piece {
  std::string text;
  bool has_token = false;
};

// Splits at Unicode white space, so a no-break space separates words too. Runs of white space give
// no empty pieces.
std::vector<Piece> split_words(std::string_view query) {
  std::vector<Piece> pieces;
  Piece current;
  const auto* bytes = reinterpret_cast<const uint8_t*>(query.data());
  // ICU's macros count in int32_t, so the length is clamped before the cast. The search limit does
  // not cover this, as build_match_expression comes here without it.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(query.size(), std::numeric_limits<int32_t>::max()));
  int32_t offset = 0;
  while (offset < length) {
    // U8_NEXT moves the offset past the whole character; the start is kept so that its bytes can
    // be copied unchanged.
    int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (is_white_space(c)) {
      if (!current.text.empty()) pieces.push_back(std::move(current));
      // A moved-from string has no promised content, so the next word starts in a new piece.
      current = Piece{};
      continue;
    }
    current.text.append(query.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
  }
  // The last word ends with the query and not with white space, so the loop has not stored it.
  if (!current.text.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// Stops at the first character a token may hold: "c++" passes on its "c", "--" fails. The plain
// cast of the length relies on split_words having clamped the query.
bool contains_token(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (is_token_character(c)) return true;
  }
  return false;
}

// The quoted terms of a query, in order.
std::vector<std::string> match_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (auto& piece : split_words(query)) {
    // Quotes at either end are trimmed, so a typed phrase is not kept as one: "new york" in quotes
    // arrives as two pieces and becomes two terms, both required but not necessarily adjacent.
    std::string_view word = piece.text;
    while (!word.empty() && word.front() == '"') word.remove_prefix(1);
    while (!word.empty() && word.back() == '"') word.remove_suffix(1);
    // A word made up of quotes alone is empty after the trimming.
    if (word.empty()) continue;
    // A word of punctuation only ("-", "...") would be an empty phrase, which makes
    // the whole AND match nothing; it is dropped instead.
    if (!contains_token(word)) continue;
    // Inside an FTS5 string, operators such as OR, NEAR and * are plain text. A quote within the
    // word must be doubled or it would end the string: say"hi becomes "say""hi".
    std::string term = "\"";
    for (char ch : word) {
      if (ch == '"') term += '"';
      term += ch;
    }
    term += '"';
    terms.push_back(std::move(term));
  }
  return terms;
}

// No terms give an empty expression, which the searches take as nothing to look for.
std::string join_terms(const std::vector<std::string>& terms) {
  std::string expression;
  for (const auto& term : terms) {
    if (!expression.empty()) expression += " AND ";
    expression += term;
  }
  return expression;
}

// Returns the bare error type, which converts to the result type of each caller.
std::unexpected<std::string> search_error(std::string_view cause) {
  return std::unexpected(fmt::format("failed to search segments: {}", cause));
}

// The match expression of an acceptable query; empty when no word is usable.
std::expected<std::string, std::string> checked_expression(std::string_view query) {
  // Checked before anything else is done with the query, so an oversized one costs nothing.
  if (query.size() > kMaxSearchQueryBytes) {
    // The limit counts bytes, not characters: in a script with three bytes per character, 341
    // characters (1023 bytes) pass and 342 are refused.
    return search_error(fmt::format("the query is longer than {} bytes", kMaxSearchQueryBytes));
  }
  // SQLite would end the text at the NUL and report an unterminated string.
  if (query.find('\0') != std::string_view::npos) return search_error("the query contains a NUL character");
  auto terms = match_terms(query);
  // Counted after unusable words were dropped, so "a - b" counts as two words.
  if (terms.size() > kMaxSearchWords) {
    return search_error(fmt::format("the query has more than {} words", kMaxSearchWords));
  }
  return join_terms(terms);
}

std::expected<std::vector<SearchResult>, std::string> search_on(sqlite::Connection& connection,
                                                                const std::string& expression, std::uint32_t limit) {
  // The first eight columns stand in the order segment_from_row reads them; the loop below reads 8
  // to 12 by position, so a change here must be made there too. Ordering by rank puts the best
  // match first.
  auto statement = connection.prepare(
      "SELECT seg.id, seg.session_id, seg.source, seg.start_ms, seg.end_ms, seg.text, seg.confidence, "
      "seg.speaker_label, sess.mode, sess.engine, sess.created_at, sess.duration_ms, "
      "snippet(segments_fts, 0, '<mark>', '</mark>', '...', 24) AS highlighted "
      "FROM segments_fts JOIN segments seg ON segments_fts.rowid = seg.rowid "
      "JOIN sessions sess ON seg.session_id = sess.id "
      "WHERE segments_fts MATCH ?1 ORDER BY rank LIMIT ?2");
  if (!statement) return std::unexpected(fmt::format("failed to prepare search query: {}", statement.error()));
  std::expected<void, std::string> bound = statement->bind(1, std::string_view(expression));
  // Widened to 64 bits so that a large limit stays positive; SQLite takes a negative LIMIT as no
  // limit.
  if (bound) bound = statement->bind(2, static_cast<std::int64_t>(limit));
  if (!bound) return search_error(bound.error());

  // A statement of its own, since the search statement is still standing on a row when the sources
  // are read.
  auto sources_query = prepare_sources_query(connection);
  if (!sources_query) return std::unexpected(sources_query.error());
  std::vector<SearchResult> results;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return search_error(has_row.error());
    if (!*has_row) break;
    auto segment = segment_from_row(*statement);
    auto mode = statement->text(8);
    auto engine = statement->text(9);
    auto created_at = statement->text(10);
    auto duration = statement->optional_unsigned(11);
    auto snippet = statement->text(12);
    std::string error;
    if (!segment) error = segment.error();
    else if (!mode) error = mode.error();
    else if (!engine) error = engine.error();
    else if (!created_at) error = created_at.error();
    else if (!duration) error = duration.error();
    else if (!snippet) error = snippet.error();
    if (!error.empty()) return std::unexpected(fmt::format("failed to read search row: {}", error));

    auto sources = read_sources(*sources_query, segment->session_id);
    if (!sources) return std::unexpected(sources.error());
    SearchResult result;
    // The session is built first because it copies the session id out of the segment, which is
    // moved away right after.
    result.session =
        session_from_columns(segment->session_id, *mode, *engine, std::move(*created_at), *duration, std::move(*sources));
    result.segment = std::move(*segment);
    result.snippet = std::move(*snippet);
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace

std::string build_match_expression(std::string_view query) { return join_terms(match_terms(query)); }

std::expected<std::vector<SearchResult>, std::string> HistoryStore::search_segments(std::string_view query,
                                                                                    std::uint32_t limit) {
  auto expression = checked_expression(query);
  if (!expression) return std::unexpected(expression.error());
  // A query without a usable word is an empty result, not an error, and no statement is run.
  if (expression->empty()) return std::vector<SearchResult>{};
  return search_on(connection_, *expression, limit);
}

std::expected<std::vector<SearchResult>, std::string> SearchReader::search_segments(std::string_view query,
                                                                                    std::uint32_t limit) const {
  auto expression = checked_expression(query);
  if (!expression) return std::unexpected(expression.error());
  if (expression->empty()) return std::vector<SearchResult>{};
  // Its own connection, read-only: it reads the last committed state and holds no
  // lock that a save waits for.
  auto connection = sqlite::Connection::open_read_only(path_);
  if (!connection) return search_error(connection.error());
  // The connection is local to this call and outlives the statements that search_on prepares on
  // it.
  return search_on(*connection, *expression, limit);
}

namespace {

std::unexpected<std::string> preview_error(const std::string& cause) {
  return std::unexpected(fmt::format("failed to build session preview: {}", cause));
}

std::expected<sqlite::Statement, std::string> prepare_preview_query(sqlite::Connection& connection) {
  // The count covers every segment of the session, while the text joins the first four that are
  // not blank and is cut to 240 characters. COALESCE turns the NULL of a session without text into
  // an empty string.
  auto statement = connection.prepare(
      "SELECT COUNT(*), COALESCE((SELECT substr(group_concat(text, ' '), 1, 240) FROM "
      "(SELECT text FROM segments WHERE session_id = ?1 AND trim(text) != '' ORDER BY start_ms, id LIMIT 4)), '') "
      "FROM segments WHERE session_id = ?1");
  if (!statement) return preview_error(statement.error());
  return statement;
}

std::expected<std::pair<std::string, std::uint32_t>, std::string> read_preview(sqlite::Statement& statement,
                                                                               std::string_view session_id) {
  // SQLite refuses to bind to a statement that has been stepped, so the reset has to come before
  // the bind.
  std::expected<void, std::string> bound = statement.reset();
  if (bound) bound = statement.bind(1, session_id);
  if (!bound) return preview_error(bound.error());
  auto has_row = statement.step();
  if (!has_row) return preview_error(has_row.error());
  if (!*has_row) return preview_error("query returned no rows");
  auto count = statement.integer(0);
  if (!count) return preview_error(count.error());
  // Checked before the narrowing cast, which would turn 4294967296 into 0.
  if (*count < 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
    return preview_error(fmt::format("segment count out of range: {}", *count));
  }
  auto preview = statement.text(1);
  if (!preview) return preview_error(preview.error());
  return std::pair{std::move(*preview), static_cast<std::uint32_t>(*count)};
}

}  // namespace

std::expected<std::pair<std::string, std::uint32_t>, std::string> HistoryStore::session_preview(
    std::string_view session_id) {
  auto statement = prepare_preview_query(connection_);
  if (!statement) return std::unexpected(statement.error());
  return read_preview(*statement, session_id);
}

std::expected<std::vector<SessionPreview>, std::string> HistoryStore::list_session_previews(std::uint32_t limit) {
  auto sessions = list_sessions(limit);
  if (!sessions) return std::unexpected(sessions.error());
  auto statement = prepare_preview_query(connection_);
  if (!statement) return std::unexpected(statement.error());
  std::vector<SessionPreview> previews;
  previews.reserve(sessions->size());
  for (auto& session : *sessions) {
    auto preview = read_preview(*statement, session.id);
    if (!preview) return std::unexpected(preview.error());
    // The preview was read through session.id, so the session may be moved away only now.
    previews.push_back(SessionPreview{std::move(session), std::move(preview->first), preview->second});
  }
  return previews;
}

// Applies the age rule first, and only when a number of days is given; the cap on the number of
// sessions follows in either case.
std::expected<void, std::string> HistoryStore::cleanup_sessions(std::optional<std::uint32_t> retention_days) {
  if (retention_days) {
    // The cutoff is computed by SQLite from the current UTC time; 30 days are bound as the
    // modifier "-30 days".
    auto statement = connection_.prepare("DELETE FROM sessions WHERE created_at < datetime('now', ?1)");
    std::expected<void, std::string> done =
        statement ? statement->bind(1, std::string_view(fmt::format("-{} days", *retention_days)))
                  : std::expected<void, std::string>(std::unexpected(statement.error()));
    if (done) done = statement->run();
    if (!done) return std::unexpected(fmt::format("failed to apply session TTL: {}", done.error()));
  }
  // The subquery picks the newest sessions and the rest are deleted: of 1003 sessions, the three
  // oldest go.
  auto statement =
      connection_.prepare("DELETE FROM sessions WHERE id NOT IN (SELECT id FROM sessions ORDER BY created_at DESC LIMIT ?1)");
  std::expected<void, std::string> done = statement ? statement->bind(1, kMaxSessions)
                                                    : std::expected<void, std::string>(std::unexpected(statement.error()));
  if (done) done = statement->run();
  if (!done) return std::unexpected(fmt::format("failed to cap sessions: {}", done.error()));
  return {};
}

}  // namespace history
