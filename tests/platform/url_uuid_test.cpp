/*
 * Checks percent_encode and percent_decode against tables of input and output pairs, and checks
 * random_uuid_v4 over 64 fresh draws.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/url.h"
#include "platform/uuid.h"

namespace {

TEST(PercentEncode, KeepsUnreservedAndWritesEverythingElseAsUpperHex) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"openid GET_CLIENT_ACCOUNTS", "openid%20GET_CLIENT_ACCOUNTS"},
      {"https://localhost:28016/cb?x=1&y", "https%3A%2F%2Flocalhost%3A28016%2Fcb%3Fx%3D1%26y"},
      {"+*'()!", "%2B%2A%27%28%29%21"},
      {"я", "%D1%8F"},
      {"", ""},
  };
  // A space becomes %20 rather than +. Each UTF-8 byte is escaped on its own, so the two-byte я
  // gives %D1%8F.
  for (const auto& c : cases) EXPECT_EQ(platform::percent_encode(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesHexPairsAndLeavesEverythingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},         {"a+b", "a+b"},     {"%D1%8f", "я"}, {"100%", "100%"},
      {"%zz%4", "%zz%4"},       {"%%41", "%A"},     {"%FF", "\xFF"}, {"", ""},
  };
  // Lowercase hex decodes too, and + stays as it is. A % without two hex digits after it is kept,
  // so in "%%41" the first % stays and %41 becomes A.
  for (const auto& c : cases) EXPECT_EQ(platform::percent_decode(c.in), c.out) << c.in;
}

TEST(RandomUuid, IsVersionFourInTheHyphenatedLowerCaseForm) {
  // The third group must start with 4 and the fourth with 8, 9, a or b: the version and variant
  // nibbles of a version-4 UUID.
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = platform::random_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A set of 64 different strings shows that no draw repeated another.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
