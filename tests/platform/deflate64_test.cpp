#include "platform/deflate64.h"

#include <gtest/gtest.h>

#include <string>

#include "support/deflate64_writer.h"

namespace {

using test_support::BitWriter;

std::string pseudo_random(size_t n) {
  std::string s;
  uint32_t x = 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s += static_cast<char>(x >> 24);
  }
  return s;
}

TEST(Deflate64, LengthCode285CarriesSixteenExtraBits) {
  // 'a', then a match of 3 + 997 bytes at distance 1: in Deflate the same code would mean a length of 258.
  const std::string stream = BitWriter()
                                 .fixed_block(true)
                                 .literal('a')
                                 .length_symbol(285)
                                 .bits(997, 16)
                                 .distance_symbol(0)
                                 .end_of_block()
                                 .bytes();
  auto out = platform::inflate64(stream, 1 << 20);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, std::string(1001, 'a'));
}

TEST(Deflate64, DistanceCodes30And31ReachIntoTheSixtyFourKiBWindow) {
  const std::string first = pseudo_random(60000);
  // Distance code 30 is 32769 + 14 extra bits, code 31 is 49153 + 14 extra bits.
  const std::string stream = BitWriter()
                                 .stored_block(false, first)
                                 .fixed_block(true)
                                 .length_symbol(257)  // 3 bytes
                                 .distance_symbol(30)
                                 .bits(5, 14)
                                 .length_symbol(258)  // 4 bytes
                                 .distance_symbol(31)
                                 .bits(100, 14)
                                 .end_of_block()
                                 .bytes();
  auto out = platform::inflate64(stream, 1 << 20);
  ASSERT_TRUE(out) << out.error();
  std::string expected = first;
  expected += first.substr(first.size() - 32774, 3);
  const size_t from = expected.size() - 49253;
  expected += expected.substr(from, 4);
  EXPECT_EQ(*out, expected);
}

// Matches are copied in blocks; one that overlaps what it writes repeats the bytes at its distance.
TEST(Deflate64, OverlappingMatchesRepeatTheirPeriod) {
  const std::string prefix = pseudo_random(300);
  for (uint32_t dist : {1u, 2u, 3u, 7u, 100u, 257u, 300u}) {
    SCOPED_TRACE(dist);
    // Distance codes 0..3 are 1..4 with no extra bits; 7 is code 5 (7 + 0), 100 is code 13 (97 + 3),
    // 257 is code 16 (257 + 0), 300 is code 16 (257 + 43).
    BitWriter w;
    w.stored_block(false, prefix).fixed_block(true).length_symbol(285).bits(65535, 16);
    if (dist <= 4) w.distance_symbol(static_cast<int>(dist - 1));
    else if (dist == 7) w.distance_symbol(5).bits(0, 1);
    else if (dist == 100) w.distance_symbol(13).bits(3, 5);
    else w.distance_symbol(16).bits(dist - 257, 7);
    auto out = platform::inflate64(w.end_of_block().bytes(), 1 << 20);
    ASSERT_TRUE(out) << out.error();
    std::string expected = prefix;
    for (size_t i = 0; i < 65538; ++i) expected.push_back(expected[expected.size() - dist]);
    EXPECT_TRUE(*out == expected);
  }
}

TEST(Deflate64, DamagedStreams) {
  struct Case {
    const char* what;
    std::string stream;
    size_t limit;
    const char* error;
  } cases[] = {
      {"block type 3", BitWriter().bits(1, 1).bits(3, 2).bytes(), 100,
       "данные Deflate64 повреждены: неверный тип блока"},
      {"stored length and its complement differ", std::string("\x01\x05\x00\x00\x00hello", 10), 100,
       "данные Deflate64 повреждены: неверная длина несжатого блока"},
      {"stored block cut short", std::string("\x01\x05\x00\xfa\xffhel", 8), 100,
       "данные Deflate64 повреждены: данные обрываются"},
      {"no final block", BitWriter().stored_block(false, "abc").bytes(), 100,
       "данные Deflate64 повреждены: данные обрываются"},
      {"empty", "", 100, "данные Deflate64 повреждены: данные обрываются"},
      {"distance before the start",
       BitWriter().fixed_block(true).literal('a').length_symbol(257).distance_symbol(1).end_of_block().bytes(), 100,
       "данные Deflate64 повреждены: расстояние указывает до начала данных"},
      {"literal/length symbol 286",
       BitWriter().fixed_block(true).length_symbol(286).end_of_block().bytes(), 100,
       "данные Deflate64 повреждены: неверный код длины"},
      {"more than the limit", BitWriter().stored_block(true, "0123456789").bytes(), 9,
       "распакованные данные больше 9 байт"},
      {"a run past the limit",
       BitWriter().fixed_block(true).literal('a').length_symbol(285).bits(60000, 16).distance_symbol(0).end_of_block().bytes(),
       1000, "распакованные данные больше 1000 байт"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = platform::inflate64(c.stream, c.limit);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST(Deflate64, StoredBlocksAndTrailingBytes) {
  const std::string stream = BitWriter().stored_block(false, "hello ").stored_block(true, "world").bytes() + "junk";
  auto out = platform::inflate64(stream, 100);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "hello world");
}

// The runs the tests and benchmarks make their large entries from: every remainder after the last full match.
TEST(Deflate64, RunsOfOneByteAsTheTestWriterMakesThem) {
  for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{65539}, size_t{65540}, size_t{65541}, size_t{65542},
                       size_t{3 * 65538 + 2}, size_t{1} << 20}) {
    SCOPED_TRACE(count);
    auto out = platform::inflate64(test_support::deflate64_run("head", 0xB9, count, "tail"), 2u << 20);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(*out == "head" + std::string(count, '\xB9') + "tail");
  }
}

}  // namespace
