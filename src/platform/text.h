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

// True for a character that must never reach a line as it is: one that Unicode's own data marks as shown as
// nothing, or one that is there to change how the text around it reads. That is every Default_Ignorable_Code_Point
// (the zero-width characters, the variation selectors, the Hangul fillers, the tag characters, and the unassigned
// code points kept for more of them) and every character of the general categories Cc (C0, DEL, C1), Cf (the
// bidirectional marks, embeddings, overrides and isolates, the soft hyphen, the invisible operators), Zl and Zp
// (U+2028, U+2029), as the ICU the program runs with knows them.
bool is_hidden_char(char32_t c);

// A peer's text (a reply body, a file name, a value a server sent) fit to stand inside one line of ours: read as
// UTF-8 (invalid bytes become U+FFFD), every hidden character (is_hidden_char) shown as a visible escape (\n, \r,
// \t, \x1b, \u0085, \u2028, \u202e; a tag character as \U000e0041), and cut at a character boundary after at most
// `max_bytes` bytes of output, marked by "…" at the end. Whatever a peer sends, the result is one line of at most
// max_bytes + 3 bytes.
inline constexpr size_t PEER_EXCERPT_BYTES = 500;
std::string peer_excerpt(std::string_view text, size_t max_bytes = PEER_EXCERPT_BYTES);

// Any text as one line, as the line writers (standard output and error, the log files, the window's lines) put
// it: shown as by peer_excerpt, whole. An excerpt, or a text already made one line, comes back unchanged: a
// backslash is never escaped, so an escape such as "\x1b" is plain text.
std::string one_line(std::string_view text);

// Calls `each` with every line of a text the program composed of several lines (split at '\n', nothing after a
// last '\n'), each made one line. For the writers of such texts: an error box, a report, the usage text.
template <class F>
void for_each_one_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    each(one_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A text the program composed of several lines with each of them made one line (as for_each_one_line splits it),
// kept apart by '\n': the line breaks are the program's own, nothing else in it starts a line.
std::string one_line_each(std::string_view text);

// A peer's short text that becomes a name of ours (a profile title, an account number or name, which the settings
// keep and every line quotes): read as UTF-8, every hidden character (is_hidden_char) replaced by U+FFFD. No real
// bank or broker writes them.
std::string clean_name(std::string_view text);

}  // namespace platform
