// Saving transcription results as sessions, reading them back, deleting them and
// recording their summaries.
#include <algorithm>

#include <fmt/format.h>

#include "common/time.hpp"
#include "history/history_store.hpp"
#include "history/rows.hpp"

namespace history {

namespace {

using audio::contract::AudioSource;
using records::Segment;
using records::Session;
using records::SessionMode;

// Writes a transcription as a session row, its source rows and its segment rows in one
// transaction, and reads sessions back in stages: the row is taken as plain texts, its sources
// come from a second query, and both are joined into a session record. The row converters and the
// sources query also serve the search. Errors travel up as texts with a prefix naming the failed
// step. This column list is shared by the listing and the single lookup, and SessionRow::from_row
// reads it by position, so the two must change together.
constexpr std::string_view kSessionColumns =
    "id, mode, engine, created_at, duration_ms, source_path, title, summary, summary_status";

// Stored texts read leniently: anything unknown falls back to the first value.
SessionMode mode_from_stored(std::string_view text) {
  // Saving stores the mode through records::to_text, so a further mode needs its text here as
  // well, or it would read back as Dictation.
  if (text == "file_import") return SessionMode::FileImport;
  if (text == "capture") return SessionMode::Capture;
  return SessionMode::Dictation;
}

// One text is recognised and the rest reads as Whisper, so a further engine has to be added here
// before its sessions read back correctly.
records::EngineKind engine_from_stored(std::string_view text) {
  return text == "apple_speech" ? records::EngineKind::AppleSpeech : records::EngineKind::Whisper;
}

// Takes the whole result, whatever its value type, so that call sites need not unpack the error.
// The result must hold an error; reading one from a success is undefined.
template <class T>
std::unexpected<std::string> fail(std::string_view format_prefix, const std::expected<T, std::string>& result) {
  return std::unexpected(fmt::format("{}{}", format_prefix, result.error()));
}

// Runs `body` inside one write transaction, rolled back when the body fails or throws.
template <class Body>
std::expected<void, std::string> in_transaction(sqlite::Connection& connection, std::string_view begin_error,
                                                Body&& body) {
  // An immediate transaction asks for the write lock at the start, so a database busy with another
  // writer fails here, before the body has written anything.
  auto transaction = sqlite::Transaction::begin_immediate(connection);
  if (!transaction) return std::unexpected(fmt::format("{}{}", begin_error, transaction.error()));
  // The body's error is passed on without the prefix, since the body names its own failed step.
  // Returning here leaves the transaction uncommitted, and that is what rolls it back.
  if (auto outcome = body(); !outcome) return outcome;
  // The commit can fail as well, and then nothing counts as saved; the caller sees the same prefix
  // as for a failed begin.
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(fmt::format("{}{}", begin_error, committed.error()));
  }
  return {};
}

}  // namespace

AudioSource source_from_stored(std::string_view text) {
  if (text == "file") return AudioSource::File;
  if (text == "system") return AudioSource::System;
  return AudioSource::Mic;
}

// Reads columns 0 to 7, which both the search query and the segment query of get_session_detail
// put first in this order. The first column that cannot be read ends the conversion with its
// error.
std::expected<Segment, std::string> segment_from_row(const sqlite::Statement& row) {
  Segment segment;
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  auto session_id = row.text(1);
  if (!session_id) return std::unexpected(session_id.error());
  auto source = row.text(2);
  if (!source) return std::unexpected(source.error());
  auto start = row.unsigned_integer(3);
  if (!start) return std::unexpected(start.error());
  auto end = row.unsigned_integer(4);
  if (!end) return std::unexpected(end.error());
  auto text = row.text(5);
  if (!text) return std::unexpected(text.error());
  auto confidence = row.optional_real(6);
  if (!confidence) return std::unexpected(confidence.error());
  auto speaker = row.optional_text(7);
  if (!speaker) return std::unexpected(speaker.error());
  // The fields are filled once all eight reads have succeeded, so the values can be moved out of
  // the results without another check.
  segment.id = std::move(*id);
  segment.session_id = std::move(*session_id);
  segment.source = source_from_stored(*source);
  segment.start_ms = *start;
  segment.end_ms = *end;
  segment.text = std::move(*text);
  segment.confidence = *confidence;
  segment.speaker_label = std::move(*speaker);
  return segment;
}

// Leaves the source path, title, summary and summary status at their defaults. Search results keep
// them so; SessionRow::into_session fills them in afterwards.
Session session_from_columns(std::string id, std::string_view mode, std::string_view engine, std::string created_at,
                             std::optional<std::uint64_t> duration_ms, std::vector<AudioSource> sources) {
  Session session;
  session.id = std::move(id);
  session.mode = mode_from_stored(mode);
  session.engine = engine_from_stored(engine);
  session.sources = std::move(sources);
  session.created_at = std::move(created_at);
  session.duration_ms = duration_ms;
  return session;
}

// Takes the texts as they are and interprets nothing, so an unknown mode or a damaged summary does
// not fail the read; into_session decides what to make of them.
std::expected<SessionRow, std::string> SessionRow::from_row(const sqlite::Statement& statement) {
  SessionRow row;
  auto id = statement.text(0);
  if (!id) return std::unexpected(id.error());
  auto mode = statement.text(1);
  if (!mode) return std::unexpected(mode.error());
  auto engine = statement.text(2);
  if (!engine) return std::unexpected(engine.error());
  auto created_at = statement.text(3);
  if (!created_at) return std::unexpected(created_at.error());
  // The optional readers have two layers: the outer one tells whether the read worked, the inner
  // one whether there is a value. This test therefore stops on a failed read, while a session
  // without a duration goes through.
  auto duration = statement.optional_unsigned(4);
  if (!duration) return std::unexpected(duration.error());
  auto source_path = statement.optional_text(5);
  if (!source_path) return std::unexpected(source_path.error());
  auto title = statement.optional_text(6);
  if (!title) return std::unexpected(title.error());
  auto summary = statement.optional_text(7);
  if (!summary) return std::unexpected(summary.error());
  auto status = statement.optional_text(8);
  if (!status) return std::unexpected(status.error());
  row.id = std::move(*id);
  row.mode = std::move(*mode);
  row.engine = std::move(*engine);
  row.created_at = std::move(*created_at);
  row.duration_ms = *duration;
  row.source_path = std::move(*source_path);
  row.title = std::move(*title);
  row.summary = std::move(*summary);
  row.summary_status = std::move(*status);
  return row;
}

// Takes the row by value and moves its texts out, so a caller that is done with its row hands it
// over with std::move.
Session SessionRow::into_session(SessionRow row, std::vector<AudioSource> sources) {
  Session session = session_from_columns(std::move(row.id), row.mode, row.engine, std::move(row.created_at),
                                         row.duration_ms, std::move(sources));
  session.source_path = std::move(row.source_path);
  session.title = std::move(row.title);
  if (row.summary) {
    // A summary that does not parse is left out, but the status below is still read, so a session
    // can carry a status without a summary.
    if (auto parsed = records::parse_summary(*row.summary)) session.summary = std::move(*parsed);
  }
  if (row.summary_status) session.summary_status = records::summary_status_from_text(*row.summary_status);
  return session;
}

// Prepares the segments, the distinct sources and the returned session in memory, then writes them
// in one transaction. The session handed back is the one built here, not one read again from the
// database.
std::expected<Session, std::string> HistoryStore::save_transcription_result(
    const records::TranscriptionResult& result, SessionMode mode, std::optional<std::uint64_t> duration_ms,
    std::optional<std::string> source_path) {
  std::string created_at = common::time::format_rfc3339(common::time::now());
  // Made before the segments, because each of them carries it.
  std::string session_id = new_id("session");

  std::vector<Segment> segments;
  if (result.segments.empty()) {
    // A result without segments still gets one that holds the whole text, since search and
    // previews read from the segments. It runs from 0 to the duration: 4200 ms gives 0 to 4200, an
    // unknown duration 0 to 0.
    segments.push_back(Segment{.id = new_id("segment"),
                               .session_id = session_id,
                               .source = AudioSource::Mic,
                               .start_ms = 0,
                               .end_ms = duration_ms.value_or(0),
                               .text = result.text});
  } else {
    segments.reserve(result.segments.size());
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
      const auto& piece = result.segments[i];
      // The index keeps the ids within one session distinct without relying on the clock moving
      // between two rounds of the loop; the third segment ends in "-segment-2".
      segments.push_back(Segment{.id = fmt::format("{}-segment-{}", session_id, i),
                                 .session_id = session_id,
                                 .source = piece.source,
                                 .start_ms = piece.start_ms,
                                 .end_ms = piece.end_ms,
                                 .text = piece.text,
                                 .confidence = piece.confidence,
                                 .speaker_label = piece.speaker_label});
    }
  }

  std::vector<AudioSource> sources;
  for (const auto& segment : segments) {
    // Keeps each source once, in order of first appearance: segments from System, File, System
    // give System, File. Reading the session back sorts by the stored text instead, so there File
    // comes before System.
    if (std::find(sources.begin(), sources.end(), segment.source) == sources.end()) sources.push_back(segment.source);
  }

  Session session;
  session.id = session_id;
  session.mode = mode;
  session.engine = result.engine;
  // Copied and not moved, because the insert loop below still walks the local list.
  session.sources = sources;
  session.created_at = created_at;
  session.duration_ms = duration_ms;
  session.source_path = source_path;

  // One save is one transaction: a failure part-way leaves no half session behind
  // and a retry cannot duplicate one.
  auto saved = in_transaction(connection_, "failed to save session: ", [&]() -> std::expected<void, std::string> {
    constexpr std::string_view kSessionError = "failed to save session: ";
    // The session row goes in first, as the source and segment rows refer to its id. The title and
    // the summary columns are not named here; update_session_summary sets them later.
    auto insert = connection_.prepare(
        "INSERT INTO sessions (id, mode, engine, created_at, duration_ms, source_path) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return fail(kSessionError, insert);
    // The first failure stays in `bound` and skips the steps after it, so the statement runs only
    // when every value was bound, and one check at the end covers the whole chain.
    std::expected<void, std::string> bound = insert->bind(1, std::string_view(session.id));
    if (bound) bound = insert->bind(2, records::to_text(mode));
    if (bound) bound = insert->bind(3, records::to_text(result.engine));
    if (bound) bound = insert->bind(4, std::string_view(created_at));
    if (bound) bound = insert->bind(5, duration_ms);
    if (bound) bound = insert->bind(6, source_path);
    if (bound) bound = insert->run();
    if (!bound) return fail(kSessionError, bound);

    constexpr std::string_view kSourceError = "failed to save session source: ";
    // Prepared once and run for each source. The list holds no duplicates, so a session gets one
    // row per source however many segments share it.
    auto insert_source = connection_.prepare("INSERT INTO session_sources (session_id, source) VALUES (?1, ?2)");
    if (!insert_source) return fail(kSourceError, insert_source);
    for (auto source : sources) {
      // A statement that has run must be reset before SQLite accepts new bindings; on the first
      // round the reset changes nothing.
      bound = insert_source->reset();
      if (bound) bound = insert_source->bind(1, std::string_view(session.id));
      if (bound) bound = insert_source->bind(2, audio::contract::to_text(source));
      if (bound) bound = insert_source->run();
      if (!bound) return fail(kSourceError, bound);
    }

    constexpr std::string_view kSegmentError = "failed to save segment: ";
    auto insert_segment = connection_.prepare(
        "INSERT INTO segments (id, session_id, source, start_ms, end_ms, text, confidence, speaker_label) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!insert_segment) return fail(kSegmentError, insert_segment);
    for (const auto& segment : segments) {
      // SQLite keeps earlier bindings across a reset, so all eight values are bound again each
      // round; otherwise a segment could take over the speaker label or confidence of the one
      // before it.
      bound = insert_segment->reset();
      if (bound) bound = insert_segment->bind(1, std::string_view(segment.id));
      if (bound) bound = insert_segment->bind(2, std::string_view(segment.session_id));
      if (bound) bound = insert_segment->bind(3, audio::contract::to_text(segment.source));
      if (bound) bound = insert_segment->bind(4, segment.start_ms);
      if (bound) bound = insert_segment->bind(5, segment.end_ms);
      if (bound) bound = insert_segment->bind(6, std::string_view(segment.text));
      if (bound) bound = insert_segment->bind(7, segment.confidence);
      if (bound) bound = insert_segment->bind(8, segment.speaker_label);
      if (bound) bound = insert_segment->run();
      if (!bound) return fail(kSegmentError, bound);
    }
    return {};
  });
  // The error already has its prefix from the body or from in_transaction, so none is added.
  if (!saved) return std::unexpected(saved.error());
  return session;
}

// Lists the newest sessions first, each with its sources. One row that cannot be read fails the
// whole listing; no partial list is returned.
std::expected<std::vector<Session>, std::string> HistoryStore::list_sessions(std::uint32_t limit) {
  // Only the constant column list is formatted into the SQL; the limit is bound as a value.
  auto statement =
      connection_.prepare(fmt::format("SELECT {} FROM sessions ORDER BY created_at DESC LIMIT ?1", kSessionColumns));
  if (!statement) return fail("failed to prepare session query: ", statement);
  if (auto bound = statement->bind(1, static_cast<std::int64_t>(limit)); !bound) {
    return fail("failed to query sessions: ", bound);
  }
  // Prepared once beside the listing, because the sources are looked up while the listing
  // statement is still on its current row.
  auto sources_query = prepare_sources_query(connection_);
  if (!sources_query) return std::unexpected(sources_query.error());
  std::vector<Session> sessions;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return fail("failed to query sessions: ", has_row);
    if (!*has_row) break;
    auto row = SessionRow::from_row(*statement);
    if (!row) return fail("failed to read session row: ", row);
    // Has to come before the row is moved into the session, since it looks the sources up by the
    // row's id.
    auto sources = read_sources(*sources_query, row->id);
    if (!sources) return std::unexpected(sources.error());
    sessions.push_back(SessionRow::into_session(std::move(*row), std::move(*sources)));
  }
  return sessions;
}

// Sorting by the stored text gives a session's sources the same order on each read, whatever order
// they were saved in.
std::expected<sqlite::Statement, std::string> prepare_sources_query(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT source FROM session_sources WHERE session_id = ?1 ORDER BY source ASC");
  if (!statement) return fail("failed to prepare session source query: ", statement);
  return statement;
}

// Works on a statement from prepare_sources_query and resets it first, so one statement can serve
// many sessions in turn. A session without source rows gives an empty list, not an error.
std::expected<std::vector<AudioSource>, std::string> read_sources(sqlite::Statement& statement,
                                                                  std::string_view session_id) {
  std::expected<void, std::string> bound = statement.reset();
  if (bound) bound = statement.bind(1, session_id);
  if (!bound) return fail("failed to query session sources: ", bound);
  std::vector<AudioSource> sources;
  for (;;) {
    auto has_row = statement.step();
    if (!has_row) return fail("failed to query session sources: ", has_row);
    if (!*has_row) break;
    auto text = statement.text(0);
    if (!text) return fail("failed to read session source: ", text);
    sources.push_back(source_from_stored(*text));
  }
  return sources;
}

std::expected<std::vector<AudioSource>, std::string> HistoryStore::list_session_sources(std::string_view session_id) {
  auto statement = prepare_sources_query(connection_);
  if (!statement) return std::unexpected(statement.error());
  return read_sources(*statement, session_id);
}

// Has three outcomes: an error when a query fails, an empty optional when no session has the id,
// and otherwise the session with its sources and segments, gathered by three queries in turn.
std::expected<std::optional<SessionDetail>, std::string> HistoryStore::get_session_detail(std::string_view id) {
  // Declared outside the block so that the row outlives the session statement, which is gone
  // before the next queries run.
  std::optional<SessionRow> row;
  {
    auto statement = connection_.prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", kSessionColumns));
    if (!statement) return fail("failed to query session: ", statement);
    if (auto bound = statement->bind(1, id); !bound) return fail("failed to query session: ", bound);
    auto has_row = statement->step();
    if (!has_row) return fail("failed to query session: ", has_row);
    // An unknown id is a successful answer without a value, so callers must test the optional as
    // well as the result.
    if (!*has_row) return std::optional<SessionDetail>{};
    auto read = SessionRow::from_row(*statement);
    if (!read) return fail("failed to query session: ", read);
    row = std::move(*read);
  }
  auto sources = list_session_sources(id);
  if (!sources) return std::unexpected(sources.error());
  SessionDetail detail;
  detail.session = SessionRow::into_session(std::move(*row), std::move(*sources));

  // The columns are in the order segment_from_row expects. The id settles the order of segments
  // with the same start, so repeated reads agree.
  auto statement = connection_.prepare(
      "SELECT id, session_id, source, start_ms, end_ms, text, confidence, speaker_label "
      "FROM segments WHERE session_id = ?1 ORDER BY start_ms ASC, id ASC");
  if (!statement) return fail("failed to prepare segment query: ", statement);
  if (auto bound = statement->bind(1, id); !bound) return fail("failed to query segments: ", bound);
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return fail("failed to query segments: ", has_row);
    if (!*has_row) break;
    auto segment = segment_from_row(*statement);
    if (!segment) return fail("failed to read segment row: ", segment);
    detail.segments.push_back(std::move(*segment));
  }
  return std::optional<SessionDetail>{std::move(detail)};
}

// An id that matches no row deletes nothing and still counts as success, so deleting twice is no
// error.
std::expected<void, std::string> HistoryStore::delete_session(std::string_view id) {
  auto statement = connection_.prepare("DELETE FROM sessions WHERE id = ?1");
  if (!statement) return fail("failed to delete session: ", statement);
  std::expected<void, std::string> done = statement->bind(1, id);
  if (done) done = statement->run();
  if (!done) return fail("failed to delete session: ", done);
  return {};
}

std::expected<void, std::string> HistoryStore::update_session_summary(
    std::string_view id, records::SummaryStatus status, std::optional<std::string> title,
    std::optional<records::SummaryResult> summary) {
  std::optional<std::string> summary_json;
  if (summary) {
    // Serialising may throw, while this method reports failures by value, so the exception is
    // turned into an error here. It happens before the update, which leaves the stored row
    // unchanged on failure.
    try {
      common::json::Json value;
      to_json(value, *summary);
      summary_json = common::json::dump_compact(value);
    } catch (const std::exception& error) {
      return std::unexpected(fmt::format("failed to serialize summary: {}", error.what()));
    }
  }
  constexpr std::string_view kError = "failed to update session summary: ";
  // COALESCE keeps a title that is already stored: with "Budget" in the row, a new "Plan" is
  // ignored, and it is taken only where the title is NULL. The status and the summary are replaced
  // on each call, so a call without a summary does not keep the earlier one. An unknown id changes
  // no row and still succeeds.
  auto statement = connection_.prepare(
      "UPDATE sessions SET summary_status = ?2, title = COALESCE(title, ?3), summary = ?4 WHERE id = ?1");
  if (!statement) return fail(kError, statement);
  std::expected<void, std::string> done = statement->bind(1, id);
  if (done) done = statement->bind(2, records::to_text(status));
  if (done) done = statement->bind(3, title);
  if (done) done = statement->bind(4, summary_json);
  if (done) done = statement->run();
  if (!done) return fail(kError, done);
  return {};
}

// One UPDATE does the whole change, so a second call right after finds nothing left and returns 0.
// Rows with another status or with none are not matched. The texts are written out in the SQL, so
// they must stay equal to what records::to_text stores for these statuses.
std::expected<std::int64_t, std::string> HistoryStore::fail_unfinished_summaries() {
  auto changed = connection_.execute(
      "UPDATE sessions SET summary_status = 'failed' WHERE summary_status IN ('running', 'pending')");
  if (!changed) return fail("failed to reset unfinished summaries: ", changed);
  return *changed;
}

}  // namespace history
