// The ASCII helpers: letter case of A-Z only, hex digits and decimal numbers written by programs.

#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// Only the 26 ASCII letters change case; Cyrillic Ё, ß and the neighbouring '@', '[' and '`' stay
// as they are. The comparison follows the same rule, so Cyrillic words differing only in case are
// unequal, and a prefix does not equal the longer string.
TEST(AsciiCase, LowersOnlyAToZ) {
  EXPECT_EQ(platform::ascii_lower("Content-TYPE: Ё ß Z@[`"), "content-type: Ё ß z@[`");
  EXPECT_TRUE(platform::ascii_iequals("LocalHost", "localhost"));
  EXPECT_FALSE(platform::ascii_iequals("ПРИВЕТ", "привет"));
  EXPECT_FALSE(platform::ascii_iequals("local", "localhost"));
}

TEST(HexDigit, TakesBothCasesAndNothingElse) {
  EXPECT_EQ(platform::hex_digit_value('0'), 0u);
  EXPECT_EQ(platform::hex_digit_value('a'), 10u);
  EXPECT_EQ(platform::hex_digit_value('F'), 15u);
  // '/', ':', '@' and '`' sit just outside the digit and letter ranges in ASCII, so they test the
  // range edges.
  for (char c : std::string_view("gG/:@`x ")) EXPECT_EQ(platform::hex_digit_value(c), std::nullopt) << c;
}

// The limit is inclusive: 65535 passes with max 65535 and 65536 fails, and one past UINT64_MAX
// fails instead of wrapping. Leading zeros are accepted; a minus sign, a doubled '+', blanks and
// exponents are not.
TEST(ParseDecimal, OneOptionalPlusThenDigitsWithinTheLimit) {
  const struct {
    std::string_view text;
    uint64_t max;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"+42", UINT64_MAX, 42},
      {"0042", UINT64_MAX, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1e3", UINT64_MAX, std::nullopt},
      {"١", UINT64_MAX, std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_decimal(c.text, c.max), c.value) << c.text;
}

}  // namespace
