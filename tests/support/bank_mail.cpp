/*
 * Builds whole RFC 5322 messages for the mail tests. build_message collects body parts (plain,
 * HTML, or both inside multipart/alternative) and one part per attachment, writes the From, To,
 * Subject, Date and Message-ID headers, and may add a noise image as filler. It then returns a
 * single bare part or wraps all parts in multipart/mixed. Non-ASCII header text becomes an RFC
 * 2047 encoded word and non-ASCII parameters use RFC 2231 percent-encoding.
 */
#include "support/bank_mail.h"

#include <cctype>
#include <cstdint>
#include <functional>

#include "support/mail_builder.h"
#include "support/statements.h"

namespace test_support {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// A header text as mail programs write it: as it is when ASCII, else one RFC 2047 encoded word.
std::string header_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  // A line limit of 1 << 20 keeps the whole text on one Base64 line, so one CR LF is all there is
  // to cut.
  std::string encoded = test_support::base64_lines(text, 1 << 20);
  encoded.resize(encoded.size() - 2);  // the CR LF of the one line
  return "=?UTF-8?B?" + encoded + "?=";
}

// From: "Name <addr>" with the display name encoded when it is not ASCII.
std::string from_header(std::string_view from) {
  const size_t lt = from.find('<');
  // An address alone, or a '<' at the start, leaves nothing to encode, so the text is written as
  // given.
  if (lt == std::string_view::npos || lt == 0) return std::string(from);
  std::string_view name = from.substr(0, lt);
  while (name.ends_with(' ')) name.remove_suffix(1);
  return header_text(name) + " " + std::string(from.substr(lt));
}

// A parameter: quoted when ASCII, RFC 2231 percent-encoded UTF-8 otherwise.
std::string parameter(std::string_view key, std::string_view value) {
  if (is_ascii(value)) return "; " + std::string(key) + "=\"" + std::string(value) + "\"";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "; " + std::string(key) + "*=UTF-8''";
  for (unsigned char c : value) {
    // Letters, digits, '.', '_' and '-' pass through; every other byte, including each byte of a
    // UTF-8 character, becomes %XX, so й (D0 B9) is written %D0%B9.
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::string body_part(std::string_view subtype, std::string_view text) {
  return "Content-Type: text/" + std::string(subtype) +
         "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + test_support::base64_lines(text);
}

std::string attachment_part(const Attachment& a) {
  std::string part = "Content-Type: " + a.content_type;
  if (!a.charset.empty()) part += "; charset=" + a.charset;
  if (!a.name.empty()) part += parameter("name", a.name);
  part += "\r\nContent-Disposition: attachment";
  if (!a.name.empty()) part += parameter("filename", a.name);
  // Quoted-printable output gets a closing CR LF here, so the next boundary starts a line.
  if (a.transfer == Transfer::Base64) {
    part += "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + test_support::base64_lines(a.data);
  } else {
    part += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + test_support::quoted_printable(a.data) +
            "\r\n";
  }
  return part;
}

}  // namespace

std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed;
  for (char& c : bytes) {
    // xorshift32 with shifts 13, 17 and 5; each byte is the low 8 bits of the state. A zero seed
    // stays zero forever and would give only zero bytes.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string build_message(const Mail& mail) {
  std::vector<std::string> parts;
  if (mail.text && mail.html) {
    const std::string boundary = "=_alternative_0001";
    // A fixed inner boundary wraps the plain part first and the HTML part second.
    parts.push_back("Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
                    "\r\n" + body_part("plain", *mail.text) + "--" + boundary + "\r\n" +
                    body_part("html", *mail.html) + "--" + boundary + "--\r\n");
  } else if (mail.text) {
    parts.push_back(body_part("plain", *mail.text));
  } else if (mail.html) {
    parts.push_back(body_part("html", *mail.html));
  }
  for (const Attachment& a : mail.attachments) parts.push_back(attachment_part(a));

  std::string head = "From: " + from_header(mail.from) + "\r\nTo: buh@example.com\r\n";
  if (mail.subject) head += "Subject: " + header_text(*mail.subject) + "\r\n";
  if (!mail.date.empty()) head += "Date: " + mail.date + "\r\n";
  // The ID is a hash of subject and date, so equal subject and date give equal IDs within one run.
  head += "Message-ID: <" + std::to_string(std::hash<std::string>{}(mail.subject.value_or("") + mail.date)) +
          "@bank.example>\r\nMIME-Version: 1.0\r\n";

  if (mail.pad_to > 0) {
    size_t current = head.size();
    // Estimates the message size before the filler, allowing 64 bytes for each part.
    for (const auto& p : parts) current += p.size() + 64;
    // Base64 makes four characters of three bytes, plus a line end every 76.
    if (mail.pad_to > current + 512) {
      // Base64 turns 57 bytes into one 76-character line plus CR LF, that is 78 bytes, hence
      // 57/78. With pad_to 10000 and an estimate of 1488, (10000 - 1488 - 512) * 57 / 78 gives
      // 5846 filler bytes; at or below 512 bytes over the estimate, no filler is added.
      parts.push_back(attachment_part(
          {"logo.png", "image/png", "", Transfer::Base64, noise((mail.pad_to - current - 512) * 57 / 78)}));
    }
  }

  // With one body and no attachments or padding, the part's own Content-Type heads the message;
  // any padding request forces multipart/mixed, even when no filler was added.
  if (parts.size() == 1 && mail.attachments.empty() && mail.pad_to == 0) return head + parts.front();
  // With neither body nor attachment, the message gets an empty text/plain body.
  if (parts.empty()) return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string boundary = "=_mixed_0001";
  std::string out = head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p;
  out += "--" + boundary + "--\r\n";
  return out;
}

// The account is the only field changed from the sample statement's defaults.
std::string statement_mail(const std::string& account) {
  SampleStatement statement;
  statement.account = account;
  return build_message(Mail{.text = "Выписка во вложении.",
                            .attachments = {Attachment{.name = "st.txt",
                                                       .content_type = "text/plain",
                                                       .data = sample_statement(statement)}}});
}

}  // namespace test_support
