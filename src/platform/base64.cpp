/*
 * Base64 encoding and two strict decoders share a 256-entry lookup from byte to six-bit value,
 * with -1 for bytes outside the alphabet. base64_decode works on whole quads of a text whose
 * padding length is found up front. base64_decode_alphabet_only skips foreign bytes, marks "="
 * with a value of its own, and writes straight into a buffer sized from the input length. Both
 * refuse misplaced or incomplete padding and nonzero leftover bits.
 */
#include "platform/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform {

namespace {

constexpr int8_t kInvalid = -1;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts invalid and only the 64 alphabet characters get their index, so "=" stays
// invalid in this table.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kTable = make_table();

constexpr int8_t kPad = -2;  // "=" in the table of base64_decode_alphabet_only

constexpr std::array<int8_t, 256> make_table_with_pad() {
  std::array<int8_t, 256> t = make_table();
  t['='] = kPad;
  return t;
}

constexpr std::array<int8_t, 256> kTableWithPad = make_table_with_pad();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four output characters for each started group of three bytes: 5 bytes give (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - at);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) {
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[at + k]) : 0u);
    }
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    // With n = 1 only two characters carry bits and two "=" follow; with n = 2 three characters
    // carry bits and one "=" follows.
    out += n > 1 ? kAlphabet[(bits >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode_alphabet_only(std::string_view text) {
  std::string out;
  bool valid = true;
  // text.size()/4*3 bounds the output, since at most every byte is kept and each four kept
  // characters give at most three bytes; the lambda returns the real length, or zero on failure.
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* buffer, size_t) {
    size_t produced = 0;
    int8_t quad[4];
    size_t filled = 0;
    bool padded = false;  // a quad with "=" has been decoded: it must be the last
    for (const char ch : text) {
      const int8_t v = kTableWithPad[static_cast<unsigned char>(ch)];
      if (v == kInvalid) continue;
      // Any alphabet character or "=" after a padded quad makes the whole text invalid.
      if (padded) {
        valid = false;
        return size_t{0};
      }
      quad[filled++] = v;
      if (filled < 4) continue;
      filled = 0;
      // "=" may stand only as the last one or two characters, and the bits they leave unused must be zero.
      if (quad[0] == kPad || quad[1] == kPad || (quad[2] == kPad && quad[3] != kPad)) {
        valid = false;
        return size_t{0};
      }
      const uint32_t bits = static_cast<uint32_t>(quad[0]) << 18 | static_cast<uint32_t>(quad[1]) << 12 |
                            static_cast<uint32_t>(quad[2] == kPad ? 0 : quad[2]) << 6 |
                            static_cast<uint32_t>(quad[3] == kPad ? 0 : quad[3]);
      buffer[produced++] = static_cast<char>((bits >> 16) & 0xFF);
      if (quad[2] == kPad) {
        padded = true;
        // Two "=" leave one byte, so the low 16 bits, which hold the second character's last four
        // bits, must be zero.
        if (bits & 0xFFFF) valid = false;
      } else if (quad[3] == kPad) {
        padded = true;
        if (bits & 0xFF) valid = false;
        buffer[produced++] = static_cast<char>((bits >> 8) & 0xFF);
      } else {
        buffer[produced++] = static_cast<char>((bits >> 8) & 0xFF);
        buffer[produced++] = static_cast<char>(bits & 0xFF);
      }
      if (!valid) return size_t{0};
    }
    // Kept characters that do not make up a whole quad, such as 6 of them, fail the decode.
    if (filled != 0) valid = false;
    return valid ? produced : size_t{0};
  });
  if (!valid) return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // "==" is tested before "=" so that a text ending in "==" counts two padding characters, not
  // one.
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
