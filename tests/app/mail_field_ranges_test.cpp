// A stored port, limit or interval outside its field's range is shown held to the range; a save writes what is shown.

#include <gtest/gtest.h>

#include <cstdint>

#include "app/tabs/mail_field_ranges.h"
#include "store/mail_settings.h"

namespace {

TEST(MailFieldRanges, AStoredValueIsShownHeldToItsField) {
  struct Case {
    std::uint64_t limit;
    std::uint32_t minutes;
    std::uint64_t shown_limit;
    std::uint32_t shown_minutes;
  };
  // Each case pairs a stored value with what the field shows: limits are held to 1..200 and
  // minutes to 1..1440, so 0 shows as 1, 201 as 200, 1441 as 1440, and the largest values of each
  // type fall to the top of the range.
  for (const Case& c : {Case{0, 0, 1, 1}, Case{1, 1, 1, 1}, Case{20, 60, 20, 60}, Case{200, 1440, 200, 1440},
                        Case{201, 1441, 200, 1440}, Case{UINT64_MAX, UINT32_MAX, 200, 1440}}) {
    EXPECT_EQ(app::shown_in_range(c.limit, app::LIMIT_RANGE), c.shown_limit) << c.limit;
    EXPECT_EQ(app::shown_in_range(c.minutes, app::AUTO_MINUTES_RANGE), c.shown_minutes) << c.minutes;
  }
  // The template argument is given so that the literals are taken as a port; 0 is raised to 1 and
  // 65535, the top of the type, stays.
  EXPECT_EQ(app::shown_in_range<std::uint16_t>(0, app::PORT_RANGE), 1);
  EXPECT_EQ(app::shown_in_range<std::uint16_t>(65535, app::PORT_RANGE), 65535);
}

TEST(MailFieldRanges, ASaveWritesWhatTheFieldsShowAndLeavesTheRestAlone) {
  mail::Settings config;
  config.user = "buh@example.ru";
  config.password = "секрет";
  config.port = 0;
  config.limit = 500;
  config.auto_minutes = 10'000;
  // The user and password are copied unchanged into the expectation, so the comparison also proves
  // that only the port, limit and interval move.
  mail::Settings expected = config;
  expected.port = 1;
  expected.limit = 200;
  expected.auto_minutes = 1440;
  app::hold_to_field_ranges(config);
  EXPECT_EQ(config, expected);

  // Holding values already in range a second time changes nothing.
  const mail::Settings in_range = expected;
  app::hold_to_field_ranges(config);
  EXPECT_EQ(config, in_range);
}

}  // namespace
