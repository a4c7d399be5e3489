#pragma once
// Mail messages made in the tests the way banks send them: MIME parts with Base64 or quoted-printable bodies,
// windows-1251 texts, names in Content-Disposition or only in Content-Type. Header-only, so that the benchmarks
// can use it too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Base64 in lines of `width` characters, each ended by CR LF.
inline std::string base64_lines(std::string_view bytes, size_t width = 76) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  flat.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    flat += alphabet[(n >> 18) & 63];
    flat += alphabet[(n >> 12) & 63];
    flat += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    flat += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  std::string out;
  for (size_t i = 0; i < flat.size(); i += width) out.append(flat, i, width).append("\r\n");
  return out;
}

// Quoted-printable as mail programs write it: CR LF of the text stay line ends, every byte outside printable
// ASCII (and "=") becomes =XX, and lines are kept under 76 characters with soft breaks.
inline std::string quoted_printable(std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      line = 0;
      continue;
    }
    std::string piece;
    const bool at_line_end = i + 1 == bytes.size() || bytes[i + 1] == '\r';
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end)) {
      piece = static_cast<char>(c);
    } else {
      piece = {'=', hex[c >> 4], hex[c & 15]};
    }
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  }
  return out;
}

struct MimePart {
  std::string headers;  // complete header lines, each ended by CR LF
  std::string body;     // already in its transfer encoding
};

// A text meant to be read in the message.
inline MimePart text_body_part(std::string_view text, std::string_view subtype = "plain") {
  return {"Content-Type: text/" + std::string(subtype) + "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n",
          std::string(text)};
}

// An attachment: the Content-Type value, the Content-Disposition value (none: no such header), the bytes and the
// transfer encoding to put them in ("base64", "quoted-printable", or anything else for the bytes as they are).
inline MimePart attachment_part(std::string_view content_type, std::optional<std::string> disposition,
                                std::string_view bytes, std::string_view encoding = "base64") {
  MimePart part;
  part.headers = "Content-Type: " + std::string(content_type) + "\r\n";
  if (disposition) part.headers += "Content-Disposition: " + *disposition + "\r\n";
  part.headers += "Content-Transfer-Encoding: " + std::string(encoding) + "\r\n";
  // The header keeps the value as given (" BaSe64 " included); the body is encoded by what it means.
  std::string meaning;
  for (char c : encoding) {
    if (c != ' ' && c != '\t') meaning += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (meaning == "base64") part.body = base64_lines(bytes);
  else if (meaning == "quoted-printable") part.body = quoted_printable(bytes);
  else part.body = std::string(bytes);
  return part;
}

// A whole multipart/mixed message with a From, a Subject (already encoded as needed) and the parts in order.
inline std::string mime_message(std::string_view from, std::string_view subject, const std::vector<MimePart>& parts,
                                std::string_view boundary = "----=_Part_ledger_0001") {
  std::string out;
  out += "Return-Path: <noreply@example.test>\r\n";
  if (!from.empty()) out += "From: " + std::string(from) + "\r\n";
  out += "To: clerk@example.test\r\n";
  out += "Subject: " + std::string(subject) + "\r\n";
  out += "Date: Mon, 02 Dec 2024 09:15:00 +0300\r\n";
  out += "Message-ID: <statement-0001@example.test>\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed; boundary=\"" + std::string(boundary) + "\"\r\n\r\n";
  out += "This is a multi-part message in MIME format.\r\n";
  for (const auto& part : parts) {
    // The line end before a boundary line belongs to the boundary, so one more follows the body.
    out += "--" + std::string(boundary) + "\r\n" + part.headers + "\r\n" + part.body + "\r\n";
  }
  out += "--" + std::string(boundary) + "--\r\n";
  return out;
}

}  // namespace test_support
