#pragma once
// Calendar dates as the program keeps them: YYYY-MM-DD texts, and day numbers counted from 1970-01-01 (day 0) in
// the proleptic Gregorian calendar. Today is the UTC date of the system clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sber {

// The day number of a YYYY-MM-DD text (blanks around it, leading zeros and '+' signs allowed, anything after a
// third '-' ignored); nothing when it is no date. A day past the end of its month runs on into the next month.
std::optional<int64_t> parse_date(std::string_view text);

// Today's date in UTC; 1970-01-01 when the clock lies before it.
std::string today();

// The day after the given date, or today when the text is no date.
std::string day_after_or_today(std::string_view text);

// Every date from `from` to `to`, both included, at most the first 400; empty when either is no date or the
// period runs backwards.
std::vector<std::string> day_strings(std::string_view from, std::string_view to);

// A moment in UTC as "YYYY-MM-DDTHH:MM:SSZ", and back: only that exact form of a real date and time in the years
// 0000 to 9999 reads back.
std::string utc_time_text(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text);

// The moment nearest to `time` that utc_time_text writes in a form parse_utc_time reads back: a clock far outside
// the years 0000 to 9999 stands at their first or last second.
std::chrono::sys_seconds readable_utc_time(std::chrono::sys_seconds time);

// The UTC date of a moment as YYYY-MM-DD.
std::string utc_date_text(std::chrono::sys_seconds time);

}  // namespace sber
