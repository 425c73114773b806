// The session library's store: the one database connection, the session records it
// reads and writes, search, previews and retention.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/contract.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "history/export.hpp"
#include "history/sqlite.hpp"
#include "records/session.hpp"
#include "records/summary.hpp"
#include "records/transcription.hpp"

namespace history {

// "history.db" in the product folder.
std::filesystem::path database_path();

// The prefix, "-" and the current Unix time in nanoseconds ("session-1712345678901234567").
std::string new_id(std::string_view prefix);

// One row of `sessions` as read, before conversion.
struct SessionRow {
  std::string id;
  std::string mode;
  std::string engine;
  std::string created_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> source_path;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> summary_status;

  // Reads the nine columns of the current row, in the order of the fields.
  static std::expected<SessionRow, std::string> from_row(const sqlite::Statement& statement);
  // Unknown texts read leniently (mode: Dictation, engine: Whisper, source: Mic,
  // status and unparsable summary: absent).
  static records::Session into_session(SessionRow row, std::vector<audio::contract::AudioSource> sources);
};

// One session with its segments, ordered by start and then by id.
struct SessionDetail {
  records::Session session;
  std::vector<records::Segment> segments;
};

// One search hit: the segment, its session (source path, title and summary left
// out) and an excerpt with the matches marked "<mark>"/"</mark>".
struct SearchResult {
  records::Segment segment;
  records::Session session;
  std::string snippet;
};

// One entry of the history browser's list.
struct SessionPreview {
  records::Session session;
  std::string preview;  // at most 240 characters
  std::uint32_t segment_count = 0;
};

void to_json(common::json::Json& json, const SessionDetail& detail);
void to_json(common::json::Json& json, const SearchResult& result);
void to_json(common::json::Json& json, const SessionPreview& preview);

// The quoted FTS5 expression for a user's query: each whitespace-separated word as
// one string, joined with " AND "; empty when no word is usable.
std::string build_match_expression(std::string_view query);

// The longest search query, in bytes, and the most words it may have. Enough for any
// typed or pasted phrase (a segment that holds 32 given words is already rare); past
// them the cost of the full-text query grows without bound, so a longer query is
// refused before any work.
inline constexpr std::size_t kMaxSearchQueryBytes = 1024;
inline constexpr std::size_t kMaxSearchWords = 32;

// Searches on a read-only connection of their own, one per search, so that a search
// needs no lock of the store: with the database in WAL mode it neither waits for a
// save nor makes one wait, however long it takes.
class SearchReader {
 public:
  explicit SearchReader(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<std::vector<SearchResult>, std::string> search_segments(std::string_view query,
                                                                        std::uint32_t limit) const;

 private:
  std::filesystem::path path_;
};

// Rebuilds the whole full-text index from `segments`.
std::expected<void, std::string> rebuild_search_index(sqlite::Connection& connection);

// The handle of one open session database; owns exactly one connection (and, for a
// library on a read-only file system that is read from a private copy, that copy). Not
// for use by two threads at once: the owner serialises access.
class HistoryStore {
 public:
  static std::expected<HistoryStore, std::string> open();
  // Opens, creates or upgrades the database at `path` to schema version 7.
  static std::expected<HistoryStore, std::string> open_at(const std::filesystem::path& path);

  // Saving, reading, deleting and summaries.
  std::expected<records::Session, std::string> save_transcription_result(
      const records::TranscriptionResult& result, records::SessionMode mode,
      std::optional<std::uint64_t> duration_ms, std::optional<std::string> source_path);
  std::expected<std::vector<records::Session>, std::string> list_sessions(std::uint32_t limit);
  std::expected<std::vector<audio::contract::AudioSource>, std::string> list_session_sources(
      std::string_view session_id);
  std::expected<std::optional<SessionDetail>, std::string> get_session_detail(std::string_view id);
  std::expected<void, std::string> delete_session(std::string_view id);
  std::expected<void, std::string> update_session_summary(std::string_view id, records::SummaryStatus status,
                                                          std::optional<std::string> title,
                                                          std::optional<records::SummaryResult> summary);
  // Turns every summary status left "running" or "pending" by a process that ended
  // mid-summary into "failed", so the pages offer a regeneration again. Called by the
  // desktop start-up, not by open(): the command-line program shares the database and
  // may run while the desktop application summarises. Returns the sessions changed.
  std::expected<std::int64_t, std::string> fail_unfinished_summaries();

  // Search, previews and retention. A query longer than kMaxSearchQueryBytes, with
  // more than kMaxSearchWords words or with a NUL character is refused.
  std::expected<std::vector<SearchResult>, std::string> search_segments(std::string_view query, std::uint32_t limit);
  // A reader for searches beside the store; absent when the database could not be put
  // in WAL mode (then a reader would hold up saves), and search_segments serves.
  std::optional<SearchReader> search_reader() const;
  // The preview text and the segment count of one session.
  std::expected<std::pair<std::string, std::uint32_t>, std::string> session_preview(std::string_view session_id);
  std::expected<std::vector<SessionPreview>, std::string> list_session_previews(std::uint32_t limit);
  std::expected<void, std::string> cleanup_sessions(std::optional<std::uint32_t> retention_days);
  std::expected<ExportedSession, ExportError> export_session(std::string_view id, std::string_view format);

 private:
  HistoryStore(sqlite::Connection connection, std::optional<std::filesystem::path> wal_path,
               std::optional<common::files::TempFile> copy)
      : copy_(std::move(copy)), connection_(std::move(connection)), wal_path_(std::move(wal_path)) {}
  // The private copy a read-only library is read from, when it is; removed after the
  // connection closes.
  std::optional<common::files::TempFile> copy_;
  sqlite::Connection connection_;
  std::optional<std::filesystem::path> wal_path_;  // the file, when it is in WAL mode
};

}  // namespace history
