/*
 * Converts between YYYY-MM-DD texts, day numbers counted from 1970-01-01, and UTC moments.
 * parse_date splits the text on dashes and counts days with days_from_civil, and date_text turns a
 * day number back into text. day_after_or_today and day_strings are built on that pair. The
 * UTC-moment functions go through std::chrono and use date_text for the date part. Nothing is
 * shared between calls; today reads the system clock each time.
 */
#include "store/dates.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/ascii.h"
#include "platform/text.h"

namespace sber {

namespace {

constexpr int64_t MAX_DAYS = 400;

// ASCII digits with an optional leading '+', within a signed 64-bit number.
std::optional<int64_t> parse_number(std::string_view piece) {
  // The limit passed keeps any accepted value within int64_t, so the cast below cannot wrap.
  const auto value = platform::parse_decimal(piece, std::numeric_limits<int64_t>::max());
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// Days from 1970-01-01 of a proleptic Gregorian date: years begin in March, eras of 400 years have 146097 days.
// Worked in 128 bits, since the year is not range-checked.
__int128 days_from_civil(__int128 year, int64_t month, int64_t day) {
  // January and February count as months 11 and 12 of the year before, so a leap day is the last
  // day of its counting year: 2024-02-29 counts in year 2023.
  year -= month <= 2 ? 1 : 0;
  // Floor division for negative years: year -1 lies in era -1, not era 0.
  const __int128 era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = static_cast<int64_t>(year - era * 400);
  // Day of the counting year from March 1: March 1 gives 0, and January 1 (index 10) gives
  // (1530+2)/5 = 306.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check: 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080, so 4*146097 + 135080 - 719468
  // = 0.
  return era * 146097 + doe - 719468;
}

std::string date_text(int64_t days) {
  const __int128 z = static_cast<__int128>(days) + 719468;
  // Floor division again, so negative day numbers fall into the era before.
  const __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = static_cast<int64_t>(z - era * 146097);
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Trace of day 0: doe 135080, yoe 369, doy 306, mp 10, so day 1, month 1, and year 369+1600+1 =
  // 1970.
  const int64_t year = static_cast<int64_t>(yoe + era * 400) + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

int64_t days_of(std::chrono::sys_seconds time) {
  // floor rounds down, so a moment before 1970 belongs to the day before it and not to the day
  // nearer zero.
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

// The decimal value of a run of ASCII digits of exactly that length.
std::optional<int> fixed_digits(std::string_view text) {
  // Only called with two or four characters, so the int cannot overflow.
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

int64_t today_days() {
  using namespace std::chrono;
  const int64_t seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  // A clock before 1970 counts as day 0.
  return std::max<int64_t>(seconds, 0) / 86400;
}

}  // namespace

std::optional<int64_t> parse_date(std::string_view text) {
  text = platform::trim(text);
  std::string_view pieces[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dash = text.find('-');
    // The third piece needs no dash: it runs to the next dash or to the end of the text.
    if (dash == std::string_view::npos && i < 2) return std::nullopt;
    pieces[i] = text.substr(0, dash);
    if (dash != std::string_view::npos) text.remove_prefix(dash + 1);
  }
  const std::optional<int64_t> year = parse_number(pieces[0]);
  const std::optional<int64_t> month = parse_number(pieces[1]);
  const std::optional<int64_t> day = parse_number(pieces[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const __int128 days = days_from_civil(*year, *month, *day);
  // A year so large that its day number does not fit is no date we can count with.
  if (days > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(days);
}

std::string today() { return date_text(today_days()); }

std::string day_after_or_today(std::string_view text) {
  const std::optional<int64_t> day = parse_date(text);
  // Adding one day to the largest day number would overflow, so that case falls back to today.
  if (!day || *day == std::numeric_limits<int64_t>::max()) return today();
  return date_text(*day + 1);
}

std::vector<std::string> day_strings(std::string_view from, std::string_view to) {
  const std::optional<int64_t> first = parse_date(from);
  const std::optional<int64_t> last = parse_date(to);
  if (!first || !last || *last < *first) return {};
  // The subtraction is unsigned, so a span from a far negative day to a far positive one cannot
  // overflow.
  const uint64_t span = static_cast<uint64_t>(*last) - static_cast<uint64_t>(*first);
  // span 0 gives one day; a span of 400 or more is cut to 400 days.
  const int64_t count = span >= MAX_DAYS ? MAX_DAYS : static_cast<int64_t>(span) + 1;
  std::vector<std::string> days;
  days.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) days.push_back(date_text(*first + i));
  return days;
}

std::string utc_time_text(std::chrono::sys_seconds time) {
  const int64_t days = days_of(time);
  // days is floored, so the remainder stays in [0, 86400) even before 1970.
  const int64_t seconds = time.time_since_epoch().count() - days * 86400;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", date_text(days), seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, every separator in its place.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = fixed_digits(text.substr(0, 4));
  const auto month = fixed_digits(text.substr(5, 2));
  const auto day = fixed_digits(text.substr(8, 2));
  const auto hour = fixed_digits(text.substr(11, 2));
  const auto minute = fixed_digits(text.substr(14, 2));
  const auto second = fixed_digits(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // year_month_day::ok rejects a day past the end of its month, such as 02-30, which parse_date
  // lets run on.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

std::chrono::sys_seconds readable_utc_time(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // These bounds are the years that the four-digit year field of parse_utc_time can hold.
  constexpr sys_seconds earliest = sys_days{year{0} / January / 1};
  constexpr sys_seconds latest = sys_days{year{9999} / December / 31} + hours(23) + minutes(59) + seconds(59);
  return std::clamp(time, earliest, latest);
}

std::string utc_date_text(std::chrono::sys_seconds time) { return date_text(days_of(time)); }

}  // namespace sber
