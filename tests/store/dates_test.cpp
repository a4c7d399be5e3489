/*
 * Checks the date helpers against tables: parse_date, which counts days from 1970-01-01,
 * day_strings, which lists a period's days, day_after_or_today, today, and the UTC time text
 * writer and reader. The expected today is the C library's UTC date.
 */
#include "store/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using sber::day_after_or_today;
using sber::day_strings;
using sber::parse_date;

// Today's UTC date from the C library, to compare with.
std::string utc_today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC, not local time, so the TZ set below cannot shift it; 16 bytes hold YYYY-MM-DD and the
  // NUL.
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// White space, a no-break space included, signs, leading zeros and one-digit fields are accepted,
// and a day past the month's end runs on: 2023-02-29 gives 19417, as 2023-03-01 does.
TEST(ParseDate, DayNumbers) {
  struct Case {
    std::string text;
    int64_t day;
  } cases[] = {
      {"1970-01-01", 0},
      {"1970-01-02", 1},
      {"1969-12-31", -1},
      {"2000-03-01", 11017},
      {"2024-01-05", 19727},
      {" 2024-01-05 ", 19727},
      {"\xC2\xA0" "2024-01-05\t\r\n", 19727},
      {"2024-1-5", 19727},
      {"+2024-+01-+05", 19727},
      {"0002024-001-005", 19727},
      {"2024-01-05-x", 19727},
      {"2023-02-29", 19417},  // runs on to 2023-03-01
      {"2023-03-01", 19417},
      {"2024-04-31", 19844},  // runs on to 2024-05-01
      {"2024-05-01", 19844},
      {"0000-03-01", -719468},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_date(c.text), c.day);
  }
}

// Month 13 or 0, day 0 or 32, a missing field, non-ASCII digits and huge years give no date,
// unlike 2024-04-31 above.
TEST(ParseDate, NoDate) {
  for (const char* text : {"05.01.2024", "2024-01", "2024-01-05T10:00", "2024-13-01", "2024-00-10", "2024-01-00",
                           "2024-01-32", "", "   ", "-", "--", "2024--05", "+-01-01", "2024- 01-05", "2024-+-05",
                           "2024-0x1-05", "2024-١-05", "9223372036854775808-01-01",
                           "99999999999999999-01-01"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_date(text), std::nullopt);
  }
}

// Both ends count, the year is padded to four digits, 2100 has no February 29, and a reversed or
// unreadable end gives an empty list.
TEST(DayStrings, Periods) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> days;
  } cases[] = {
      {"2024-01-30", "2024-02-02", {"2024-01-30", "2024-01-31", "2024-02-01", "2024-02-02"}},
      {"2024-1-5", "2024-01-05", {"2024-01-05"}},
      {"2023-12-31", "2024-01-01", {"2023-12-31", "2024-01-01"}},
      {"2024-02-28", "2024-03-01", {"2024-02-28", "2024-02-29", "2024-03-01"}},
      {"2100-02-28", "2100-03-01", {"2100-02-28", "2100-03-01"}},
      {"5-1-1", "5-1-1", {"0005-01-01"}},
      {"10000-01-01", "10000-01-01", {"10000-01-01"}},
      {"2024-01-05", "2024-01-04", {}},
      {"x", "2024-01-04", {}},
      {"2024-01-04", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.to);
    EXPECT_EQ(day_strings(c.from, c.to), c.days);
  }
}

TEST(DayStrings, AtMostFourHundredDays) {
  // 366 days of 2024, 31 of January and 3 of February make 400.
  auto exactly_400 = day_strings("2024-01-01", "2025-02-03");  // 400 days
  ASSERT_EQ(exactly_400.size(), 400u);
  EXPECT_EQ(exactly_400.back(), "2025-02-03");
  auto longer = day_strings("2024-01-01", "2025-02-04");
  ASSERT_EQ(longer.size(), 400u);
  EXPECT_EQ(longer.front(), "2024-01-01");
  EXPECT_EQ(longer.back(), "2025-02-03");
  EXPECT_EQ(day_strings("0-01-01", "9999999999999-12-31").size(), 400u);
}

// Unreadable text, empty, Cyrillic or month 13, gives today's UTC date.
TEST(DayAfterOrToday, NextDayOrToday) {
  const std::string today = utc_today();
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"2023-12-31", "2024-01-01"}, {"2024-12-31", "2025-01-01"}, {"2024-02-29", "2024-03-01"},
      {"2023-02-28", "2023-03-01"}, {" 2024-1-9 ", "2024-01-10"}, {"", today},
      {"завтра", today},            {"2024-13-01", today},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(day_after_or_today(c.text), c.expected);
  }
}

// Today is the UTC date, whatever the local time zone says.
TEST(Today, IsTheUtcDate) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  // Kiritimati is 14 hours ahead of UTC and Pago Pago 11 behind, so their local date often differs
  // from UTC's.
  for (const char* tz : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago", "Europe/Moscow"}) {
    SCOPED_TRACE(tz);
    ::setenv("TZ", tz, 1);
    ::tzset();
    // Reading the UTC date on both sides lets the check pass if midnight falls between the calls.
    const std::string before = utc_today();
    const std::string today = sber::today();
    const std::string after = utc_today();
    EXPECT_TRUE(today == before || today == after) << today << " vs " << before;
  }
  // Restores TZ, or removes it if it was unset, for the tests that follow.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace

// Times are written as YYYY-MM-DDTHH:MM:SSZ and read back to the same second; the reader refuses
// any other form, such as an offset, a lowercase z, a space, a leading blank, a signed year or an
// impossible date or time.
TEST(UtcTime, WritesAndReadsTheOneForm) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  const struct {
    std::chrono::sys_seconds time;
    const char* text;
    const char* date;
  } cases[] = {
      {sys_days{std::chrono::year{2026} / 12 / 17} + 10h, "2026-12-17T10:00:00Z", "2026-12-17"},
      {sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z", "2024-02-29"},
      {std::chrono::sys_seconds{}, "1970-01-01T00:00:00Z", "1970-01-01"},
      {sys_days{std::chrono::year{1969} / 12 / 31} + 1s, "1969-12-31T00:00:01Z", "1969-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sber::utc_time_text(c.time), c.text);
    EXPECT_EQ(sber::utc_date_text(c.time), c.date);
    EXPECT_EQ(sber::parse_utc_time(c.text), c.time) << c.text;
  }
  for (const char* text : {"", "2026-12-17T10:00:00", "2026-12-17 10:00:00Z", "2026-12-17T10:00:00z",
                           "2026-12-17T10:00:00+00:00", "2026-02-29T10:00:00Z", "2026-13-01T10:00:00Z",
                           "2026-12-17T24:00:00Z", "2026-12-17T10:60:00Z", "2026-12-17T10:00:60Z",
                           "+026-12-17T10:00:00Z", "2026-12-1xT10:00:00Z", " 2026-12-17T10:00:00Z"}) {
    EXPECT_EQ(sber::parse_utc_time(text), std::nullopt) << text;
  }
}
