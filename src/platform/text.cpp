#include "platform/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

namespace platform {

namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

bool all_ascii(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

// The well-formed sequences of the Unicode standard (table 3-7): no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      // Plain ASCII runs are common in statements: skip them eight bytes at a time.
      ++i;
      while (i + 8 <= n && all_ascii(s + i)) i += 8;
    } else if (b >= 0xC2 && b <= 0xDF) {  // two bytes: Cyrillic and most other alphabets
      if (i + 1 >= n || !is_continuation(s[i + 1])) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 2 >= n || !is_continuation(s[i + 1]) || !is_continuation(s[i + 2])) return false;
      if (b == 0xE0 && s[i + 1] < 0xA0) return false;  // overlong
      if (b == 0xED && s[i + 1] > 0x9F) return false;  // surrogates
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 3 >= n || !is_continuation(s[i + 1]) || !is_continuation(s[i + 2]) || !is_continuation(s[i + 3]))
        return false;
      if (b == 0xF0 && s[i + 1] < 0x90) return false;  // overlong
      if (b == 0xF4 && s[i + 1] > 0x8F) return false;  // past U+10FFFF
      i += 4;
    } else {
      return false;  // a continuation byte without a lead, C0, C1 or F5..FF
    }
  }
  return true;
}

namespace {

// The UTF-8 form of each byte of a single-byte code page: at most three bytes (the code pages stay in the BMP),
// kept in a word so that decoding copies one word per byte.
struct Utf8Char {
  uint32_t bytes = 0;
  uint32_t size = 0;
};
using ByteTable = std::array<Utf8Char, 256>;

ByteTable make_table(const char* charset) {
  ByteTable table;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset, &status), ucnv_close);
  for (int b = 0; b < 256; ++b) {
    std::string utf8;
    if (b < 0x80) {
      utf8 = std::string(1, static_cast<char>(b));
    } else {
      char byte = static_cast<char>(b);
      if (U_SUCCESS(status)) {
        icu::UnicodeString u(&byte, 1, conv.get(), status);
        u.toUTF8String(utf8);
        status = U_ZERO_ERROR;
      }
      // A byte the code page leaves undefined (0x98 in windows-1251) stands for the C1 control of the same
      // number, as web browsers decode it, so that decoding never fails and every byte gives one character.
      // ICU reports such a byte as its substitution character: "\x1A" (SUB) for these code pages, or U+FFFD.
      if (utf8.empty() || utf8.size() > 3 || utf8 == "\x1A" || utf8 == "\xEF\xBF\xBD") {
        utf8.clear();
        icu::UnicodeString(static_cast<UChar32>(b)).toUTF8String(utf8);
      }
    }
    std::memcpy(&table[b].bytes, utf8.data(), utf8.size());
    table[b].size = static_cast<uint32_t>(utf8.size());
  }
  return table;
}

std::string decode_with(const ByteTable& table, std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  // Every byte gives at most three; one more lets the last character be copied as a whole word.
  out.resize_and_overwrite(n * 3 + 1, [&](char* o, size_t) {
    char* const begin = o;
    for (size_t i = 0; i < n; ++i) {
      const Utf8Char& c = table[s[i]];
      std::memcpy(o, &c.bytes, 4);
      o += c.size;
    }
    return static_cast<size_t>(o - begin);
  });
  return out;
}

}  // namespace

std::string decode_windows1251(std::string_view bytes) {
  static const ByteTable table = make_table("windows-1251");
  return decode_with(table, bytes);
}

std::optional<std::string> encode_windows1251(std::string_view text) {
  // Every byte decodes to a character of its own, so the table read backwards is the encoder.
  static const std::unordered_map<char32_t, char> bytes_of = [] {
    std::unordered_map<char32_t, char> map;
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      const std::string utf8 = decode_windows1251(std::string_view(&byte, 1));
      size_t pos = 0;
      map.emplace(next_char(utf8, pos), byte);
    }
    return map;
  }();
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // An invalid sequence reads as U+FFFD, which windows-1251 does not have either.
    const auto found = bytes_of.find(next_char(text, pos));
    if (found == bytes_of.end()) return std::nullopt;
    out += found->second;
  }
  return out;
}

std::string decode_cp437(std::string_view bytes) {
  static const ByteTable table = make_table("ibm-437");
  return decode_with(table, bytes);
}

bool decode_charset(std::string_view bytes, const char* charset, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset, &status), ucnv_close);
  if (U_FAILURE(status) || !conv) return false;
  // The converter is driven chunk by chunk rather than through UnicodeString's converting constructor: that one
  // sizes its buffer from the input left and never returns when a converter (SCSU in ICU 72) still holds output
  // after the last input byte. Here every round must consume input or produce output, or decoding stops.
  std::u16string text;
  std::array<UChar, 4096> chunk;
  const char* source = bytes.data();
  const char* const end = source + bytes.size();
  for (;;) {
    UChar* target = chunk.data();
    const char* const before = source;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, chunk.data() + chunk.size(), &source, end, nullptr, true, &status);
    text.append(chunk.data(), target);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    if (source == before && target == chunk.data()) return false;
  }
  if (U_FAILURE(status)) return false;
  out.clear();
  icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size())).toUTF8String(out);
  return true;
}

std::string to_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string from_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

bool is_hidden_char(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;  // printable ASCII, most of every text
  const auto point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(point, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  constexpr uint32_t HIDDEN_CATEGORIES = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK;
  return (U_GET_GC_MASK(point) & HIDDEN_CATEGORIES) != 0;
}

namespace {

// How one character of a peer's text is shown: a hidden character as an escape, an invalid sequence as U+FFFD,
// anything else as its own bytes.
std::string shown_char(char32_t c, std::string_view bytes) {
  switch (c) {
    case U'\n': return "\\n";
    case U'\r': return "\\r";
    case U'\t': return "\\t";
    case U'\uFFFD': return "\uFFFD";
    default: break;
  }
  if (!is_hidden_char(c)) return std::string(bytes);
  if (c < 0x20 || c == 0x7F) return fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  if (c <= 0xFFFF) return fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  return fmt::format("\\U{:08x}", static_cast<unsigned>(c));
}

}  // namespace

std::string peer_excerpt(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = next_char(text, pos);
    const std::string piece = shown_char(c, text.substr(start, pos - start));
    if (out.size() + piece.size() > max_bytes) {
      out += "…";
      break;
    }
    out += piece;
  }
  return out;
}

std::string one_line(std::string_view text) {
  // An excerpt without a bound: nothing is cut.
  return peer_excerpt(text, std::numeric_limits<size_t>::max());
}

std::string one_line_each(std::string_view text) {
  std::string out;
  bool first = true;
  for_each_one_line(text, [&](const std::string& line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  });
  return out;
}

std::string clean_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = next_char(text, pos);
    if (c == U'\uFFFD' || is_hidden_char(c)) out += "\uFFFD";
    else out += text.substr(start, pos - start);
  }
  return out;
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

char32_t next_char(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, i, n, c);
  pos = static_cast<size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

}  // namespace platform
