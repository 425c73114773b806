// UTC clock, RFC 3339 texts and the Unix-nanosecond stamps used in ids and file names.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common::time {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint now();

// "2025-03-04T05:06:07.123456+00:00": UTC, a fraction of 3, 6 or 9 digits only
// when the sub-second part is not zero (the fewest that represent it exactly).
std::string format_rfc3339(TimePoint time);

// Any RFC 3339 date-time ("Z", "z" or a numeric offset; "T", "t" or a space between
// date and time; any number of fraction digits, kept to nanoseconds).
std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text);

// strftime-style pattern in UTC ("%Y%m%d-%H%M%S"); whole seconds.
std::string format_utc(TimePoint time, std::string_view pattern);

// Nanoseconds since the Unix epoch. The clock counts nanoseconds in 64 bits, so the
// "microseconds x 1000" fallback for times outside that range never arises here.
std::int64_t unix_nanos(TimePoint time);
std::int64_t unix_millis(TimePoint time);
TimePoint from_unix_millis(std::int64_t millis);

// The decimal Unix-nanosecond count of now, as used in ids and temporary names.
std::string nanos_stamp();

}  // namespace common::time
