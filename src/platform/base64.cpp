#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kTable = make_table();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  const size_t quads = text.size() / 4;
  for (size_t q = 0; q < quads; ++q) {
    const bool last = q + 1 == quads;
    const size_t used = last ? 4 - padding : 4;  // characters that carry bits in this quad
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[q * 4 + k]);
      if (k < used) {
        const int8_t v = kTable[c];
        if (v == kInvalid) return std::nullopt;  // includes an "=" before the end
        bits = (bits << 6) | static_cast<uint32_t>(v);
      } else {
        bits <<= 6;
      }
    }
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (used == 4) {
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
    } else if (used == 3) {
      if (bits & 0xFF) return std::nullopt;  // the last character's two unused bits
      out += static_cast<char>((bits >> 8) & 0xFF);
    } else {
      if (bits & 0xFFFF) return std::nullopt;  // the second character's four unused bits
    }
  }
  return out;
}

}  // namespace platform
