#pragma once
// Text helpers on ICU. Every text in the program is UTF-8 in a std::string.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

bool is_valid_utf8(std::string_view bytes);

// One character per byte; never fails.
std::string decode_windows1251(std::string_view bytes);
std::string decode_cp437(std::string_view bytes);

// The windows-1251 bytes of a text, one byte per character; nothing when a character is not in the code page (or
// the text is no UTF-8). The inverse of decode_windows1251.
std::optional<std::string> encode_windows1251(std::string_view text);

// Any charset ICU knows (MIME charset names); nullopt-like empty result plus false when the charset is unknown.
bool decode_charset(std::string_view bytes, const char* charset, std::string& out);

// Full Unicode case mapping (Cyrillic included; "ß" upper-cases to "SS").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim(std::string_view text);

bool is_unicode_space(char32_t c);

// Reads the character that starts at `pos` and moves `pos` past it. Bytes that form no valid UTF-8 sequence read
// as U+FFFD and `pos` moves past them (at least one byte), so a scan over any bytes always ends.
char32_t next_char(std::string_view text, size_t& pos);

// Bytes read as UTF-8, every invalid sequence replaced by U+FFFD; never fails.
std::string from_utf8_lossy(std::string_view bytes);

// A peer's text (a reply body, a file name, a value a server sent) fit to stand inside one line of ours: read as
// UTF-8 (invalid bytes become U+FFFD), every control character and line separator shown as a visible escape (\n,
// \r, \t, \x1b, \u0085, \u2028), and cut at a character boundary after at most `max_bytes` bytes of output, marked
// by "…" at the end. Whatever a peer sends, the result is one line of at most max_bytes + 3 bytes.
inline constexpr size_t PEER_EXCERPT_BYTES = 500;
std::string peer_excerpt(std::string_view text, size_t max_bytes = PEER_EXCERPT_BYTES);

}  // namespace platform
