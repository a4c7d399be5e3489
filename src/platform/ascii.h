#pragma once
// ASCII-only helpers for protocol words, file extensions and numbers written by programs: letter case that
// touches A-Z only, hex digits, and decimal numbers. Texts meant for people use text.h instead.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A-Z become a-z; every other byte stays.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Equal when lower-cased as above.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of a hex digit (either case), or none.
std::optional<unsigned> hex_digit_value(char c);

// An unsigned decimal number: optionally one "+", then one or more ASCII digits, nothing else, at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max = std::numeric_limits<uint64_t>::max());

}  // namespace platform
