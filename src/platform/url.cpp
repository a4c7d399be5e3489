/*
 * Percent-encodes bytes outside the unreserved set as %XX and turns such triples back into bytes.
 */
#include "platform/url.h"

#include "platform/ascii.h"

namespace platform {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Only a lower bound: each escaped byte takes three characters.
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low: a space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%', so a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::optional<unsigned> hi = hex_digit_value(text[i + 1]);
      const std::optional<unsigned> lo = hex_digit_value(text[i + 2]);
      if (hi && lo) {
        // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
        out += static_cast<char>(*hi * 16 + *lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace platform
