#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

namespace {

// ICU's own reading of UTF-8, to compare with.
bool icu_valid(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(IsValidUtf8, Table) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Выписка", true},
      {"\xE2\x82\xAC", true},          // €
      {"\xF0\x9F\x98\x80", true},      // an emoji
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xEF\xBF\xBE", true},          // a noncharacter is still well-formed
      {"\x80", false},
      {"\xC0\x80", false},             // overlong
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xF0\x80\x80\x80", false},
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xD0", false},                 // cut short
      {"\xE2\x82", false},
      {"\xD0\x41", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(icu_valid(c.bytes), c.valid);
  }
}

TEST(IsValidUtf8, AgreesWithIcuOnShortSequencesAtEveryPosition) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int tail : {0x41, 0x80, 0xBF}) {
        std::string seq = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(tail), static_cast<char>(tail)};
        for (size_t len : {2, 3, 4}) {
          const std::string s = seq.substr(0, len);
          ASSERT_EQ(platform::is_valid_utf8(s), icu_valid(s)) << testing::PrintToString(s);
        }
      }
    }
  }
  // A bad byte after an ASCII run, at every place around the eight-byte steps.
  for (size_t at = 0; at < 20; ++at) {
    std::string s(24, 'a');
    s[at] = '\x80';
    EXPECT_FALSE(platform::is_valid_utf8(s)) << at;
    s[at] = '\xD0';
    s.insert(at + 1, "\xB2");
    EXPECT_TRUE(platform::is_valid_utf8(s)) << at;
  }
}

TEST(DecodeSingleByte, Windows1251MatchesIcuByteForByte) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open("windows-1251", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::string all, expected;
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    all += byte;
    std::string one;
    if (b == 0x98) {
      one = "\xC2\x98";  // undefined in the code page: the C1 control of the same number
    } else {
      icu::UnicodeString(&byte, 1, conv, status).toUTF8String(one);
    }
    EXPECT_EQ(platform::decode_windows1251(std::string(1, byte)), one) << b;
    expected += one;
  }
  ucnv_close(conv);
  EXPECT_EQ(platform::decode_windows1251(all), expected);
  EXPECT_EQ(platform::decode_windows1251("\xC2\xFB\xEF\xE8\xF1\xEA\xE0 \xB9 5: abcdefghijklmnop\xCA"),
            "Выписка № 5: abcdefghijklmnopК");
  EXPECT_EQ(platform::decode_windows1251(""), "");
}

TEST(DecodeSingleByte, Cp437) {
  EXPECT_EQ(platform::decode_cp437("r\x82sum\x82.txt"), "résumé.txt");
  EXPECT_EQ(platform::decode_cp437("\xDB\xB0\xE1\x9C"), "█░ß£");
  EXPECT_EQ(platform::decode_cp437("plain"), "plain");
}

// Every byte comes back from its character; what windows-1251 does not have, or no UTF-8 at all, gives nothing.
TEST(EncodeWindows1251, InverseOfTheDecoding) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  EXPECT_EQ(platform::encode_windows1251(platform::decode_windows1251(every_byte)), every_byte);
  EXPECT_EQ(platform::encode_windows1251("СекцияДокумент="),
            "\xD1\xE5\xEA\xF6\xE8\xFF\xC4\xEE\xEA\xF3\xEC\xE5\xED\xF2=");
  EXPECT_EQ(platform::encode_windows1251(""), "");
  EXPECT_EQ(platform::encode_windows1251("€№"), "\x88\xB9");
  for (const std::string text : {"日本", "\xFF", "a\xEF\xBF\xBD"}) {
    EXPECT_EQ(platform::encode_windows1251(text), std::nullopt) << text;
  }
}

TEST(DecodeCharset, Table) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::optional<std::string> text;  // nullopt: the charset is unknown
  } cases[] = {
      {"windows-1251", "\xC2\xFB\xEF\xE8\xF1\xEA\xE0", "Выписка"},
      {"koi8-r", "\xF7\xD9\xD0\xC9\xD3\xCB\xC1", "Выписка"},
      {"ISO-8859-5", "\xB2\xEB\xDF\xD8\xE1\xDA\xD0", "Выписка"},
      {"UTF-16LE", std::string("\x12\x04\x4B\x04", 4), "Вы"},
      {"utf-16", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "😀"},  // a surrogate pair
      {"windows-1251", std::string(10000, '\xE0'), [] {
         std::string a;
         for (int i = 0; i < 10000; ++i) a += "а";
         return a;
       }()},  // longer than one round of the converter
      {"x-no-such-charset", "abc", std::nullopt},
      {"", "abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    std::string out = "old";
    const bool known = platform::decode_charset(c.bytes, c.charset, out);
    ASSERT_EQ(known, c.text.has_value());
    if (known) {
      EXPECT_TRUE(out == *c.text);
    }
  }
}

// ICU's SCSU converter still holds output after the last of these 17 bytes; decoding them once never ended.
// Every converter ICU has must end on them, and on a few other hostile shapes, with well-formed UTF-8.
TEST(DecodeCharset, EveryConverterEndsOnHostileBytes) {
  const std::string scsu =
      platform::read_file(std::filesystem::path(LEDGER_FIXTURES_DIR) / "hostile/scsu-17-bytes.bin").value_or("");
  ASSERT_EQ(scsu.size(), 17u);
  std::string out;
  ASSERT_TRUE(platform::decode_charset(scsu, "SCSU", out));
  EXPECT_TRUE(platform::is_valid_utf8(out));

  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  const std::string inputs[] = {scsu, all_bytes, std::string(5000, '\xFF'), std::string("\x1B$B\x0E\x0F+-~{", 10)};
  for (int32_t i = 0; i < ucnv_countAvailable(); ++i) {
    const char* name = ucnv_getAvailableName(i);
    for (const std::string& bytes : inputs) {
      SCOPED_TRACE(name);
      std::string text;
      if (platform::decode_charset(bytes, name, text)) {
        EXPECT_TRUE(platform::is_valid_utf8(text));
      }
    }
  }
}

}  // namespace

TEST(PeerExcerpt, Table) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", 500, "plain text"},
      {"Ошибка сервера", 500, "Ошибка сервера"},
      {"a\r\nИТОГО: ошибок 0\n", 500, "a\\r\\nИТОГО: ошибок 0\\n"},
      {std::string("\x1b]0;title\x07 \0 \x7f\t", 15), 500, "\\x1b]0;title\\x07 \\x00 \\x7f\\t"},
      {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9", 500, "\\u0085|\\u2028|\\u2029"},
      {"\xff\xf6\xac\x8a\xa0", 500, "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"abcdef", 4, "abcd…"},
      {"ЖЖЖ", 5, "ЖЖ…"},        // cut before a character that would not fit whole
      {"ab\ncd", 3, "ab…"},     // an escape is never split
      {"", 500, ""},
      // Characters that reorder or hide text: bidirectional controls, zero-width characters, tags.
      {"abc\u202Efdp.exe", 500, "abc\\u202efdp.exe"},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", 500,
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {"a\u200Bb\u200Cc\u200Dd\u2060e\uFEFF", 500, "a\\u200bb\\u200cc\\u200dd\\u2060e\\ufeff"},
      {"\U000E0000\U000E0041\U000E007F", 500, "\\U000e0000\\U000e0041\\U000e007f"},
      {"\u202E\u202E", 9, "\\u202e…"},  // an escape is never split
      // Characters that show nothing or a blank: soft hyphen, fillers, variation selectors, invisible operators,
      // annotation marks, format controls of musical notation, and what Unicode keeps for more of them.
      {"\u00AD\u034F\u115F\u1160\u17B4\u17B5\u180B\u180E\u180F", 500,
       "\\u00ad\\u034f\\u115f\\u1160\\u17b4\\u17b5\\u180b\\u180e\\u180f"},
      {"\u2061\u2064\u2065\u206A\u206F\u3164\uFE00\uFE0F\uFFA0\uFFF9\uFFFB", 500,
       "\\u2061\\u2064\\u2065\\u206a\\u206f\\u3164\\ufe00\\ufe0f\\uffa0\\ufff9\\ufffb"},
      {"\U0001BCA0\U0001BCA3\U0001D173\U0001D17A\U000E0080\U000E0100\U000E01EF\U000E0FFF", 500,
       "\\U0001bca0\\U0001bca3\\U0001d173\\U0001d17a\\U000e0080\\U000e0100\\U000e01ef\\U000e0fff"},
      // Their neighbours and the program's own signs stay.
      {"\u200A\u2010\u2070\u2030\u3163\uFE10\U0001BC9F\U000F0000 — «»", 500,
       "\u200A\u2010\u2070\u2030\u3163\uFE10\U0001BC9F\U000F0000 — «»"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::peer_excerpt(c.in, c.max), c.out) << c.in;
}

TEST(OneLine, AnyTextIsOneLineAndAnExcerptStaysAsItIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain: текст", "plain: текст"},
      {"a\nb\r\n", "a\\nb\\r\\n"},
      {std::string("Evil\n\x1b[2J\x1b]0;pwned\x07 \0title", 26), "Evil\\n\\x1b[2J\\x1b]0;pwned\\x07 \\x00title"},
      {"40702810938000012345\u2028\u202E", "40702810938000012345\\u2028\\u202e"},
      {"\xff\xc2", "\uFFFD\uFFFD"},
      {"\\x1b \\n \\u202e", "\\x1b \\n \\u202e"},  // escapes already shown are plain text
      {std::string(5000, 'x'), std::string(5000, 'x')},  // whole, never cut
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(platform::one_line(in), out) << in;
    EXPECT_EQ(platform::one_line(out), out) << "once is enough: " << out;
    const std::string excerpt = platform::peer_excerpt(in);
    EXPECT_EQ(platform::one_line(excerpt), excerpt) << in;
  }
}

TEST(OneLine, ATextOfSeveralLinesIsSplitAtItsLineEnds) {
  std::vector<std::string> lines;
  platform::for_each_one_line("a\n\nb\x1b\r\n\u2028c\n", [&](std::string line) { lines.push_back(std::move(line)); });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\\x1b\\r", "\\u2028c"}));
  EXPECT_EQ(platform::one_line_each("a\n\nb\x1b\r\n\u2028c\n"), "a\n\nb\\x1b\\r\n\\u2028c");
  lines.clear();
  platform::for_each_one_line("", [&](std::string line) { lines.push_back(std::move(line)); });
  EXPECT_TRUE(lines.empty());
}

TEST(CleanName, HiddenCharactersOfAPeersNameBecomeTheReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"ООО Ромашка", "ООО Ромашка"},
      {"Evil\n\x1b[2J\x1b]0;pwned\x07 title", "Evil\uFFFD\uFFFD[2J\uFFFD]0;pwned\uFFFD title"},
      {"40702810938000012345\x1b[8m", "40702810938000012345\uFFFD[8m"},
      {"4070\u2028\u202Efdp\u200B\U000E0041\t\xff", "4070\uFFFD\uFFFDfdp\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\\x1b", "\\x1b"},
      // A title that looks empty, accounts that look like another one.
      {"\u3164\u3164", "\uFFFD\uFFFD"},
      {"4070281093800001234\u20645", "4070281093800001234\uFFFD5"},
      {"40702810938000012345\u2063\uFE0F", "40702810938000012345\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::clean_name(in), out) << in;
}

TEST(PeerExcerpt, AHugeBodyMakesOneShortLine) {
  std::string body(200u << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = '\n';
  const std::string line = platform::peer_excerpt(body);
  EXPECT_LE(line.size(), platform::PEER_EXCERPT_BYTES + 3);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.ends_with("…"));
}
