#pragma once
// Percent-encoding and -decoding of URL components.

#include <string>
#include <string_view>

namespace platform {

// Keeps A-Z, a-z, 0-9 and - . _ ~; every other byte becomes % and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Turns every %XX (two hexadecimal digits) into its byte; a '%' not followed by two hexadecimal digits stays as it
// is, and '+' stays '+'. The result is bytes: it need not be valid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace platform
