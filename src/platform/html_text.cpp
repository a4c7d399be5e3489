// Plain text of an HTML document, for messages that carry only an HTML body.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/mime.h"

namespace platform::mime {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}


// HTML's five whitespace characters; a vertical tab is not among them and stays in the text.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Encodes one code point as UTF-8, with zero, surrogates and values above 0x10FFFF becoming
// U+FFFD. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct Entity {
  std::string_view name;
  uint32_t code;
};

// The named references that turn up in bank and shop mail; others stay as written.
constexpr std::array<Entity, 17> kEntities = {{
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},     {"apos", '\''},
    {"nbsp", ' '},      {"laquo", 0x00AB},   {"raquo", 0x00BB},   {"mdash", 0x2014}, {"ndash", 0x2013},
    {"hellip", 0x2026}, {"copy", 0x00A9},    {"reg", 0x00AE},     {"euro", 0x20AC},  {"numero", 0x2116},
    {"bull", 0x2022},   {"shy", 0x00AD},
}};

// Decodes the character reference at html[i] ('&'); gives the number of bytes it takes, 0 when it is none.
size_t decode_reference(std::string_view html, size_t i, std::string& out) {
  // A numeric reference reads at most 8 digits, so cp fits in 32 bits, and its ';' is optional.
  // Example: "&#8212;" appends U+2014 and returns 7.
  size_t j = i + 1;
  if (j < html.size() && html[j] == '#') {
    ++j;
    const bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
    if (hex) ++j;
    uint32_t cp = 0;
    const size_t digits_start = j;
    while (j < html.size() && j - digits_start < 8) {
      const char c = html[j];
      std::optional<unsigned> d;
      if (hex) d = hex_digit_value(c);
      else if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      if (!d) break;
      cp = cp * (hex ? 16 : 10) + *d;
      ++j;
    }
    // "&#;" or "&#x" with no digits is no reference, and the caller keeps the '&' as text.
    if (j == digits_start) return 0;
    if (j < html.size() && html[j] == ';') ++j;
    append_utf8(out, cp);
    return j - i;
  }
  while (j < html.size() && is_ascii_alnum(html[j]) && j - i <= 10) ++j;
  // A named reference has at most 10 letters or digits and must end in ';'. "&amp" without one, a
  // longer name or a name not in kEntities stays as written.
  if (j >= html.size() || html[j] != ';') return 0;
  const std::string_view name = html.substr(i + 1, j - i - 1);
  for (const auto& e : kEntities) {
    if (e.name == name) {
      append_utf8(out, e.code);
      return j + 1 - i;
    }
  }
  return 0;
}

// Tags that break the line, compared with the lowercased name; the caller breaks for their closing
// tags as well.
bool is_block(std::string_view tag) {
  static constexpr std::array<std::string_view, 22> kBlocks = {
      "p",  "div", "tr",    "li",    "ul",         "ol",  "table",   "h1",     "h2",     "h3",  "h4",
      "h5", "h6",  "title", "hr",    "blockquote", "pre", "section", "header", "footer", "dl",  "article",
  };
  for (auto b : kBlocks) {
    if (b == tag) return true;
  }
  return false;
}

// Applies HTML's whitespace rules: a run of spaces becomes one space, written only when a visible
// character follows and never at a line's start.
class TextBuilder {
 public:
  void text_char(char c) {
    if (is_html_space(c)) {
      pending_space_ = true;
      return;
    }
    // Example: "a", a newline, a tab, a space and then "b" give "a b".
    if (pending_space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
    pending_space_ = false;
    out_ += c;
  }
  void text(std::string_view s) {
    for (char c : s) text_char(c);
  }
  void space() { pending_space_ = true; }
  void line_break() {
    pending_space_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    // At most one empty line in a row, none at the start.
    if (out_.empty() || out_.ends_with("\n\n")) return;
    out_ += '\n';
  }
  std::string finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    return std::move(out_);
  }

 private:
  std::string out_;
  bool pending_space_ = false;
};

}  // namespace

// Reads the document once. References and text go to the builder, while comments and the contents
// of script, style and head are dropped. Tags only add line breaks or spaces.
std::string html_to_text(std::string_view html) {
  TextBuilder b;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '&') {
      std::string decoded;
      if (const size_t used = decode_reference(html, i, decoded)) {
        // Decoded text goes through text_char, so "&nbsp;" counts as collapsible space and "&lt;"
        // stays a character rather than starting a tag.
        b.text(decoded);
        i += used;
      } else {
        b.text_char('&');
        ++i;
      }
      continue;
    }
    if (c != '<') {
      b.text_char(c);
      ++i;
      continue;
    }
    // An unterminated comment swallows the rest of the document.
    if (html.substr(i).starts_with("<!--")) {
      const size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // A tag: its name, then everything up to the closing '>' outside quoted attribute values.
    size_t j = i + 1;
    const bool closing = j < html.size() && html[j] == '/';
    if (closing) ++j;
    // '!' belongs to the name, so "<!DOCTYPE html>" is read as a tag named "!doctype" and leaves
    // no text.
    std::string name;
    while (j < html.size() && (is_ascii_alnum(html[j]) || html[j] == '!')) name += ascii_lower(html[j++]);
    // In "a < b" no name follows the '<', so it is written as text; "</ " still counts as a tag.
    if (name.empty() && !closing) {  // a lone '<' in text
      b.text_char('<');
      ++i;
      continue;
    }
    char quote = 0;
    // A '>' inside a quoted attribute value does not end the tag, and a tag with no '>' takes the
    // rest of the document.
    while (j < html.size() && (quote || html[j] != '>')) {
      if (quote && html[j] == quote) quote = 0;
      else if (!quote && (html[j] == '"' || html[j] == '\'')) quote = html[j];
      ++j;
    }
    i = j < html.size() ? j + 1 : html.size();

    if (!closing && (name == "script" || name == "style" || name == "head")) {
      // Their content is not text of the message: skip to the matching end tag.
      const std::string end_tag = "</" + name;
      // Finds the next "</" whose following characters, lowercased, match end_tag, so "</SCRIPT>"
      // ends "<script>". With none, the rest is dropped.
      size_t k = i;
      for (;;) {
        k = html.find("</", k);
        if (k == std::string_view::npos) break;
        std::string candidate;
        for (size_t m = k; m < html.size() && m < k + end_tag.size(); ++m) candidate += ascii_lower(html[m]);
        if (candidate == end_tag) break;
        k += 2;
      }
      if (k == std::string_view::npos) {
        i = html.size();
      } else {
        const size_t gt = html.find('>', k);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
      }
      b.line_break();
      continue;
    }
    // Opening and closing tags act alike. "<p>a</p><p>b</p>" traces to "a", two newlines and then
    // "b", which is one empty line between paragraphs.
    if (name == "br") {
      b.line_break();
    } else if (is_block(name)) {
      b.line_break();
    } else if (name == "td" || name == "th") {
      b.space();
    }
  }
  return b.finish();
}

}  // namespace platform::mime
