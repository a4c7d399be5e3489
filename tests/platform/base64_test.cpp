#include "platform/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Decode, StrictStandardAlphabetWithCompletePadding) {
  struct Case {
    std::string text;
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

}  // namespace
