// Turning stored rows into session records; shared by the store's own sources only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/contract.hpp"
#include "history/sqlite.hpp"
#include "records/session.hpp"

namespace history {

// "file" and "system" as stored; any other text reads as the microphone.
audio::contract::AudioSource source_from_stored(std::string_view text);

// A segment from the eight segment columns of the current row, in table order.
std::expected<records::Segment, std::string> segment_from_row(const sqlite::Statement& row);

// A session from the columns every query has, mode and engine read leniently.
records::Session session_from_columns(std::string id, std::string_view mode, std::string_view engine,
                                                 std::string created_at, std::optional<std::uint64_t> duration_ms,
                                                 std::vector<audio::contract::AudioSource> sources);

// One prepared query of a session's sources, reused across the rows of a listing.
std::expected<sqlite::Statement, std::string> prepare_sources_query(sqlite::Connection& connection);
std::expected<std::vector<audio::contract::AudioSource>, std::string> read_sources(sqlite::Statement& statement,
                                                                                   std::string_view session_id);

}  // namespace history
