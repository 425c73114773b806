// RFC 3339 formatting and parsing through the date library.
#include "common/time.hpp"

#include <cctype>

#include <date/date.h>
#include <fmt/format.h>

namespace common::time {

using std::chrono::nanoseconds;

// The cast brings the system clock's own tick to nanoseconds, the unit the rest of the code here
// computes in.
TimePoint now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(TimePoint time) {
  // Rounds down, not toward zero, so the time of day stays non-negative before 1970: one
  // nanosecond before the epoch prints as 1969-12-31T23:59:59.999999999+00:00.
  auto day = std::chrono::floor<date::days>(time);
  date::year_month_day ymd{day};
  date::hh_mm_ss<nanoseconds> hms{time - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto fraction = hms.subseconds().count();
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 500'000'000 ns gives ".500",
  // 1'500'000 ns gives ".001500" and 1 ns gives ".000000001".
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0) {
      text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
      text += fmt::format(".{:06}", fraction / 1'000);
    } else {
      text += fmt::format(".{:09}", fraction);
    }
  }
  text += "+00:00";
  return text;
}

namespace {

// A read position over the text being parsed. Its methods move forward only past characters they
// accept, so on failure pos still marks the offending one for the message.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // The '\0' at the end lets callers compare the next character without a bounds check.
  char peek() const { return at_end() ? '\0' : text[pos]; }

  // Takes exactly `count` digits, with no sign or spaces. Callers ask for at most four, so the int
  // cannot overflow.
  std::expected<int, std::string> digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected("premature end of input");
      char c = text[pos];
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return std::unexpected(fmt::format("invalid {}: expected a digit at position {}", what, pos));
      }
      value = value * 10 + (c - '0');
      ++pos;
    }
    return value;
  }

  std::expected<void, std::string> expect(std::string_view choices, std::string_view what) {
    if (at_end()) return std::unexpected("premature end of input");
    if (choices.find(text[pos]) == std::string_view::npos) {
      return std::unexpected(fmt::format("input contains invalid characters: expected {} at position {}", what, pos));
    }
    ++pos;
    return {};
  }
};

}  // namespace

// Reads the fields strictly from left to right, checks ranges once all are read, and converts to
// UTC last. The offset is required; a text without one is an error.
std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text) {
  Cursor c{text};
// Declares an int named `var` in the calling scope, or returns the error from the enclosing
// function.
#define TRY_INT(var, n, what)          \
  auto var##_r = c.digits(n, what);    \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  int var = *var##_r;
#define TRY_SEP(chars, what)                        \
  if (auto r = c.expect(chars, what); !r) return std::unexpected(r.error());

  TRY_INT(year, 4, "year")
  TRY_SEP("-", "'-'")
  TRY_INT(month, 2, "month")
  TRY_SEP("-", "'-'")
  TRY_INT(day, 2, "day")
  TRY_SEP("Tt ", "'T'")
  TRY_INT(hour, 2, "hour")
  TRY_SEP(":", "':'")
  TRY_INT(minute, 2, "minute")
  TRY_SEP(":", "':'")
  TRY_INT(second, 2, "second")

  std::int64_t fraction_ns = 0;
  if (c.peek() == '.') {
    ++c.pos;
    int count = 0;
    while (!c.at_end() && std::isdigit(static_cast<unsigned char>(c.peek()))) {
      // Digits after the ninth are read but dropped, so the value is cut off, not rounded, and
      // cannot overflow.
      if (count < 9) fraction_ns = fraction_ns * 10 + (c.peek() - '0');
      ++count;
      ++c.pos;
    }
    if (count == 0) return std::unexpected("invalid fraction: expected a digit after '.'");
    // Scales short fractions up to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250'000'000.
    for (int i = count; i < 9; ++i) fraction_ns *= 10;
  }

  int offset_minutes = 0;
  if (c.at_end()) return std::unexpected("premature end of input");
  char zone = c.peek();
  if (zone == 'Z' || zone == 'z') {
    ++c.pos;
  } else if (zone == '+' || zone == '-') {
    ++c.pos;
    TRY_INT(off_h, 2, "offset hour")
    TRY_SEP(":", "':'")
    TRY_INT(off_m, 2, "offset minute")
    if (off_h > 23 || off_m > 59) return std::unexpected("input is out of range");
    // The sign covers hours and minutes together: "-05:30" becomes -330.
    offset_minutes = (off_h * 60 + off_m) * (zone == '-' ? -1 : 1);
  } else {
    return std::unexpected(fmt::format("input contains invalid characters: expected an offset at position {}", c.pos));
  }
  if (!c.at_end()) return std::unexpected("trailing input");
#undef TRY_INT
#undef TRY_SEP

  // Leap seconds (":60") are accepted as the last second of the minute, as most readers do.
  if (second == 60) second = 59;
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // ok() rejects dates that do not exist, such as 30 February. A second of 60 was already lowered
  // to 59, so 61 and above fail here.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::unexpected("input is out of range");
  auto local = date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
               std::chrono::seconds{second} + nanoseconds{fraction_ns};
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
  // 10:00 UTC.
  return TimePoint{local - std::chrono::minutes{offset_minutes}};
}

std::string format_utc(TimePoint time, std::string_view pattern) {
  // Cut to whole seconds, since the date library would otherwise print the fraction with %S.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  return date::format(std::string(pattern).c_str(), seconds);
}

std::int64_t unix_nanos(TimePoint time) { return time.time_since_epoch().count(); }

std::int64_t unix_millis(TimePoint time) {
  // Rounds down before the epoch as well: -1 ns becomes -1 ms, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

TimePoint from_unix_millis(std::int64_t millis) {
  return TimePoint{std::chrono::milliseconds{millis}};
}

std::string nanos_stamp() { return std::to_string(unix_nanos(now())); }

}  // namespace common::time
