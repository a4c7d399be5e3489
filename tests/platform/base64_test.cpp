/*
 * Checks the Base64 codec. Strict decoding accepts only the standard alphabet with complete
 * padding and zero unused bits. Encoding pads its output and decodes back to the same bytes. The
 * lenient decoder drops every character outside the alphabet and then decodes strictly.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

TEST(Base64Decode, StrictStandardAlphabetWithCompletePadding) {
  struct Case {
    std::string text;
    // 'QR==' fails because Q and R give 12 bits: the first 8 form 'A', and the last 4 are 0001
    // rather than zero, so only 'QQ==' is accepted for that byte.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"wvvv6PHq4A==", "\xC2\xFB\xEF\xE8\xF1\xEA\xE0"},
      {"QQ=", std::nullopt},     // length not a multiple of four
      {"QQ", std::nullopt},      // padding missing
      {"Q===", std::nullopt},    // too much padding
      {"====", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding in the middle
      {"QR==", std::nullopt},    // unused bits set
      {"QUJ=", std::nullopt},    // unused bits set
      {"QU J", std::nullopt},    // a blank
      {"QU-_", std::nullopt},    // the URL alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(platform::base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64Encode, StandardAlphabetWithPaddingAndDecodesBack) {
  // Four zero bytes need two groups; the second holds one byte and is padded with two '=', which
  // gives 'AAAAAA=='.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xFB\xFF\xBF", "+/+/"},
      {"\xC2\xFB\xEF\xE8\xF1\xEA\xE0", "wvvv6PHq4A=="}, {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(platform::base64_encode(bytes), text);
    EXPECT_EQ(platform::base64_decode(text), bytes) << text;
  }
}

// Lenient decoding must equal strict decoding of the alphabet characters alone, so filtering never
// repairs bad padding; two padded groups joined by a line break still fail.
TEST(Base64DecodeAlphabetOnly, IsTheStrictDecodingOfTheAlphabetCharacters) {
  const auto alphabet_of = [](std::string_view text) {
    std::string kept;
    for (char c : text) {
      // isalnum is given an unsigned char, so bytes above 0x7F are valid input to it; in the
      // default C locale such bytes are not kept.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') kept += c;
    }
    return kept;
  };
  const std::string texts[] = {
      "", "\r\n", "QQ==", "QUI=", "QUJD", "+/+/", "wvvv\r\n6PHq\r\n4A==\r\n", "QU J\tD", "wvvv 6PHq\r\n*4A==",
      "QQ==\r\n", "QQ=\r\n=", "QQ==*-_.", "QQ=", "QQ", "Q===", "====", "QQ==QUJD", "QQ==\r\nQQ==", "QR==",
      "QUJ=", "QU=J", "A=BC", "QU-_", "QUJ\xD0\x96" "D", std::string("QU\0JD", 5),
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(platform::base64_decode_alphabet_only(text), platform::base64_decode(alphabet_of(text))) << text;
  }
  EXPECT_EQ(platform::base64_decode_alphabet_only("wvvv 6PHq\r\n*4A=="), "\xC2\xFB\xEF\xE8\xF1\xEA\xE0");
  EXPECT_EQ(platform::base64_decode_alphabet_only("QQ==\r\nQQ=="), std::nullopt);
}

}  // namespace
