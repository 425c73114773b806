// Shared helpers of the session-library tests: fresh database files and raw SQL.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "history/history_store.hpp"
#include "history/sqlite.hpp"
#include "support/test_env.hpp"

namespace history_test {

using audio::contract::AudioSource;
using records::TranscriptionResult;
using records::TranscriptSegment;

// A path no other test uses, in this process's fresh folder.
inline std::filesystem::path fresh_db_path(std::string_view name = "history.db") {
  // An inline function has one static counter for the whole program, so every call gets its own
  // numbered folder. The folder is only named here, not created.
  static std::atomic<int> counter{0};
  return test_support::test_root() / ("db-" + std::to_string(counter++)) / name;
}

inline history::sqlite::Connection raw_connection(const std::filesystem::path& path) {
  auto connection = history::sqlite::Connection::open(path);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// The assertion ends only this helper when the SQL fails. The failure is recorded, but the calling
// test carries on with its next line.
inline void exec(history::sqlite::Connection& connection, const std::string& sql) {
  auto done = connection.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error();
}

// The first column of the first row as an integer.
inline std::int64_t query_int(history::sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << statement.error();
  if (!statement) return -1;
  // The outer test is for an error while stepping, the inner one for a statement that ran but gave
  // no row. Both count as failures here.
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  auto value = statement->integer(0);
  EXPECT_TRUE(value) << value.error();
  return value.value_or(-1);
}

inline std::string query_text(history::sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << statement.error();
  if (!statement) return {};
  auto row = statement->step();
  EXPECT_TRUE(row && *row) << sql;
  auto value = statement->text(0);
  EXPECT_TRUE(value) << value.error();
  return value.value_or("");
}

inline history::HistoryStore open_store(const std::filesystem::path& path) {
  auto store = history::HistoryStore::open_at(path);
  EXPECT_TRUE(store) << store.error();
  return std::move(*store);
}

inline TranscriptSegment segment(std::uint64_t start, std::uint64_t end, std::string text,
                                 AudioSource source = AudioSource::Mic) {
  return TranscriptSegment{.start_ms = start, .end_ms = end, .text = std::move(text), .source = source};
}

// Without an explicit text, the segment texts are joined by single spaces in the order given, so
// "a" and "b" give "a b". A text that is passed in is kept as it stands, even when it differs from
// the segments.
inline TranscriptionResult result_of(std::vector<TranscriptSegment> segments, std::string text = {}) {
  TranscriptionResult result;
  if (text.empty()) {
    for (const auto& piece : segments) {
      if (!text.empty()) text += ' ';
      text += piece.text;
    }
  }
  result.text = std::move(text);
  // Moved last, because the loop above still reads the segments.
  result.segments = std::move(segments);
  return result;
}

}  // namespace history_test
