/*
 * Checks platform::mime::parse, which turns raw message bytes into a Message: ordered headers, a
 * decoded subject, From addresses, a date, text and HTML bodies, and a list of attachment Parts.
 * Most inputs are built with test_support::mime_message and its part helpers. parsed() wraps
 * parse, so a failure is recorded while the test goes on against an empty Message. Later tests
 * compare the default parse with ContentOf::OnDemand, where Message::content and content_prefix
 * decode part bodies later, and check that every string the parser emits is valid UTF-8.
 * html_to_text and text_to_html, which derive a missing body from the other, are tested directly
 * at the end.
 */
#include "platform/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "support/mail_builder.h"

namespace {

using namespace platform::mime;
using test_support::attachment_part;
using test_support::mime_message;
using test_support::text_body_part;

// The EXPECT records parse's error text; on failure a default Message is returned so callers can
// keep asserting.
Message parsed(std::string raw) {
  auto m = parse(std::move(raw));
  EXPECT_TRUE(m) << (m ? "" : m.error());
  return m ? std::move(*m) : Message{};
}

// "Выписка" in windows-1251.
const std::string kVypiska1251 = "\xC2\xFB\xEF\xE8\xF1\xEA\xE0";

// Headers keep the builder's order with encoded words decoded, in UTF-8 and windows-1251 alike.
// header() matches names case-insensitively and returns nullopt when absent. The subject joins a
// decoded word with the plain text after it.
TEST(Mime, HeaderFieldsInOrderWithTheirDecodedValues) {
  Message m = parsed(mime_message("=?UTF-8?B?0KHQsdC10YA=?= <info@sberbank.ru>", "=?windows-1251?B?wvvv6PHq4A==?= 12",
                                  {text_body_part("hi")}));
  // Only the first and last header names and one lookup are pinned, not the full list the builder
  // writes.
  ASSERT_GE(m.headers.size(), 8u);
  EXPECT_EQ(m.headers[0].first, "Return-Path");
  EXPECT_EQ(m.headers[1], (std::pair<std::string, std::string>{"From", "Сбер <info@sberbank.ru>"}));
  EXPECT_EQ(m.headers.back().first, "Content-Type");
  EXPECT_EQ(m.header("message-id"), "<statement-0001@example.test>");
  EXPECT_EQ(m.header("X-Missing"), std::nullopt);
  EXPECT_EQ(m.subject, "Выписка 12");
}

// The subject has three states: a Q-encoded koi8-r word decoded to UTF-8, an empty string for an
// empty field, and nullopt for a missing field.
TEST(Mime, SubjectIsDecodedOrAbsent) {
  EXPECT_EQ(parsed("Subject: =?koi8-r?Q?=F7=D9=D0=C9=D3=CB=C1?=\r\n\r\nx").subject, "Выписка");
  EXPECT_EQ(parsed("Subject: \r\n\r\nx").subject, "");
  EXPECT_EQ(parsed("From: a@b.ru\r\n\r\nx").subject, std::nullopt);
}

// Display names and addresses keep their case as written, and a plain mailbox is not a group.
TEST(Mime, FromAddressesWithGroups) {
  Message plain = parsed("From: \"Банк\" <Statements@Bank.RU>, second@bank.ru\r\n\r\nx");
  ASSERT_EQ(plain.from.size(), 2u);
  EXPECT_EQ(plain.from[0].name, "Банк");
  EXPECT_EQ(plain.from[0].email, "Statements@Bank.RU");
  EXPECT_FALSE(plain.from[0].is_group);
  ASSERT_NE(plain.first_from_mailbox(), nullptr);
  EXPECT_EQ(plain.first_from_mailbox()->email, "Statements@Bank.RU");

  // The first entry is an empty group with no members. first_from_mailbox therefore descends into
  // the second group and returns its first member, ahead of the plain mailbox that follows it.
  Message groups = parsed("From: Nobody:;, Bank: one@bank.ru, two@bank.ru;, three@bank.ru\r\n\r\nx");
  ASSERT_EQ(groups.from.size(), 3u);
  EXPECT_TRUE(groups.from[0].is_group);
  EXPECT_TRUE(groups.from[0].members.empty());
  EXPECT_EQ(groups.from[1].name, "Bank");
  ASSERT_EQ(groups.from[1].members.size(), 2u);
  EXPECT_EQ(groups.from[1].members[1].email, "two@bank.ru");
  EXPECT_EQ(groups.from[2].email, "three@bank.ru");
  ASSERT_NE(groups.first_from_mailbox(), nullptr);
  EXPECT_EQ(groups.first_from_mailbox()->email, "one@bank.ru");

  // With no From header, the list is empty and first_from_mailbox returns nullptr.
  EXPECT_TRUE(parsed("Subject: x\r\n\r\nx").from.empty());
  EXPECT_EQ(parsed("Subject: x\r\n\r\nx").first_from_mailbox(), nullptr);
}

// The date keeps the header's wall-clock fields and its offset in minutes instead of converting to
// UTC: +0300 is 180, -0130 is -90, and GMT counts as 0. Unparseable text leaves the date empty.
TEST(Mime, DateKeepsItsOwnLocalTimeAndOffset) {
  struct Case {
    std::string header;
    std::optional<DateTime> date;
  } cases[] = {
      {"Mon, 2 Dec 2024 10:05:07 +0300", DateTime{2024, 12, 2, 10, 5, 7, 180}},
      {"Tue, 31 Dec 2024 23:59:59 -0130", DateTime{2024, 12, 31, 23, 59, 59, -90}},
      {"1 Jan 2025 00:00:00 +0000", DateTime{2025, 1, 1, 0, 0, 0, 0}},
      {"1 Jan 2025 00:00:00 GMT", DateTime{2025, 1, 1, 0, 0, 0, 0}},
      {"not a date", std::nullopt},
  };
  for (const auto& c : cases) {
    Message m = parsed("Date: " + c.header + "\r\n\r\nx");
    // Presence is checked first, so the field comparisons below dereference only when a date is
    // expected.
    ASSERT_EQ(m.date.has_value(), c.date.has_value()) << c.header;
    if (!c.date) continue;
    EXPECT_EQ(m.date->year, c.date->year) << c.header;
    EXPECT_EQ(m.date->month, c.date->month) << c.header;
    EXPECT_EQ(m.date->day, c.date->day) << c.header;
    EXPECT_EQ(m.date->hour, c.date->hour) << c.header;
    EXPECT_EQ(m.date->minute, c.date->minute) << c.header;
    EXPECT_EQ(m.date->second, c.date->second) << c.header;
    EXPECT_EQ(m.date->utc_offset_minutes, c.date->utc_offset_minutes) << c.header;
  }
  EXPECT_FALSE(parsed("Subject: x\r\n\r\nx").date);
}

TEST(Mime, AttachmentPartsInOrderWithTheirHeadersContentAndRawRange) {
  // A NUL and a 0xFF byte in the body ensure the content is compared as binary, unconverted.
  const std::string zip = std::string("PK\x03\x04", 4) + std::string("\x00\xFF\x10", 3) + "rest";
  const std::string raw = mime_message(
      "bank@bank.ru", "s",
      {text_body_part("Добрый день! Выписка во вложении."),
       attachment_part("text/plain; charset=windows-1251; name=\"=?UTF-8?B?0JLRi9C/0LjRgdC60LAudHh0?=\"",
                       "attachment; filename*=UTF-8''%D0%92%D1%8B%D0%BF%D0%B8%D1%81%D0%BA%D0%B0.txt",
                       kVypiska1251, " BaSe64 "),
       attachment_part("application/zip; name=\"v.zip\"", std::nullopt, zip),
       attachment_part("text/html; charset=windows-1251", "attachment; filename=\"page.html\"",
                       "<b>" + kVypiska1251 + "</b>", "quoted-printable")});
  Message m = parsed(raw);
  EXPECT_EQ(m.text_body, "Добрый день! Выписка во вложении.");
  // The text body part is not listed, so three attachments remain out of four parts, in message
  // order.
  ASSERT_EQ(m.attachments.size(), 3u);

  const Part& text = m.attachments[0];
  EXPECT_EQ(text.type, "text");
  EXPECT_EQ(text.subtype, "plain");
  // type_param matches names case-insensitively and decodes an encoded word. The RFC 2231
  // filename* form decodes to the same name.
  EXPECT_EQ(text.type_param("charset"), "windows-1251");
  EXPECT_EQ(text.type_param("NAME"), "Выписка.txt");
  EXPECT_EQ(text.disposition, "attachment");
  EXPECT_EQ(text.disposition_param("filename"), "Выписка.txt");
  // The encoding is stored trimmed with its case kept, and the mixed-case value is still decoded
  // as base64.
  EXPECT_EQ(text.transfer_encoding, "BaSe64");
  EXPECT_TRUE(text.held_as_text);
  EXPECT_FALSE(text.is_message);
  EXPECT_EQ(text.content, "Выписка");  // converted from windows-1251
  // raw_body returns the part's undecoded bytes from the message, here the base64 line with its
  // CRLF.
  EXPECT_EQ(m.raw_body(text), "wvvv6PHq4A==\r\n");

  const Part& archive = m.attachments[1];
  EXPECT_EQ(archive.type + "/" + archive.subtype, "application/zip");
  // Without a Content-Disposition header, the disposition is nullopt and carries no parameters.
  EXPECT_EQ(archive.disposition, std::nullopt);
  EXPECT_TRUE(archive.disposition_params.empty());
  EXPECT_EQ(archive.type_param("name"), "v.zip");
  EXPECT_FALSE(archive.held_as_text);
  EXPECT_EQ(archive.content, zip);

  const Part& html = m.attachments[2];
  // HTML is not held as text, yet its content is still converted from windows-1251.
  EXPECT_FALSE(html.held_as_text);
  EXPECT_EQ(html.content, "<b>Выписка</b>");
  EXPECT_EQ(html.transfer_encoding, "quoted-printable");
  EXPECT_EQ(m.raw_body(html), "<b>=C2=FB=EF=E8=F1=EA=E0</b>");  // the line end before the boundary is not the part's
}

// A message/rfc822 part stays one attachment. The inner message's parts are not added to the outer
// list, it is not held as text, and both its content and raw_body equal the inner bytes unchanged.
TEST(Mime, AnAttachedMessageIsOneAttachmentWithItsOwnBytes) {
  const std::string inner =
      "From: other@example.test\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
      "--in\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
      "--in\r\nContent-Type: application/octet-stream; name=inner.txt\r\n\r\nXYZ\r\n--in--\r\n";
  test_support::MimePart forwarded{"Content-Type: message/rfc822\r\nContent-Disposition: attachment\r\n", inner};
  Message m = parsed(mime_message("a@b.ru", "fwd", {text_body_part("see below"), forwarded,
                                                    attachment_part("application/pdf", "attachment; filename=a.pdf",
                                                                    "%PDF")}));
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_TRUE(m.attachments[0].is_message);
  EXPECT_FALSE(m.attachments[0].held_as_text);
  EXPECT_EQ(m.attachments[0].content, inner);
  EXPECT_EQ(m.raw_body(m.attachments[0]), inner);
  EXPECT_EQ(m.attachments[1].disposition_param("filename"), "a.pdf");
  EXPECT_EQ(m.text_body, "see below");
}

// A text part becomes a body only without a name, without an attachment disposition, and without a
// filename even under inline. A second plain text part becomes an attachment. When only one body
// kind exists, the other is rendered from it.
TEST(Mime, WhichTextPartsAreBodies) {
  struct Case {
    std::string name;
    std::vector<test_support::MimePart> parts;
    std::optional<std::string> text, html;
    size_t attachments;
  } cases[] = {
      {"text only: the HTML is rendered from it", {text_body_part("a < b & \"c\"\r\nnext https://x.ru/?a=1&b=2")},
       "a < b & \"c\"\r\nnext https://x.ru/?a=1&b=2",
       "a &lt; b &amp; &quot;c&quot;<br>\nnext https://x.ru/?a=1&amp;b=2", 0},
      {"HTML only: the text is rendered from it", {text_body_part("<p>Выписка&nbsp;готова</p><p>Скачать</p>", "html")},
       "Выписка готова\n\nСкачать", "<p>Выписка&nbsp;готова</p><p>Скачать</p>", 0},
      {"both", {text_body_part("plain"), text_body_part("<i>html</i>", "html")}, "plain", "<i>html</i>", 0},
      {"a second text is an attachment", {text_body_part("one"), text_body_part("two")}, "one", "one", 1},
      {"a named text is an attachment",
       {attachment_part("text/plain; name=a.txt", std::nullopt, "x", "7bit"), text_body_part("body")}, "body", "body",
       1},
      {"an attached text is an attachment",
       {attachment_part("text/plain", std::string("attachment"), "x", "7bit")}, std::nullopt, std::nullopt, 1},
      {"an inline text with a file name is an attachment",
       {attachment_part("text/plain", std::string("inline; filename=a.txt"), "x", "7bit")}, std::nullopt,
       std::nullopt, 1},
      {"no text at all", {attachment_part("application/pdf", std::nullopt, "%PDF")}, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Message m = parsed(mime_message("a@b.ru", "s", c.parts));
    EXPECT_EQ(m.text_body, c.text) << c.name;
    EXPECT_EQ(m.html_body, c.html) << c.name;
    EXPECT_EQ(m.attachments.size(), c.attachments) << c.name;
  }
}

// A single text/plain message is the text body after charset conversion. A single non-text part
// becomes the only attachment with no text body, and raw_body still covers its base64 line.
TEST(Mime, ASinglePartMessage) {
  Message text = parsed("From: a@b.ru\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n" + kVypiska1251);
  EXPECT_EQ(text.text_body, "Выписка");
  EXPECT_TRUE(text.attachments.empty());

  Message file = parsed(
      "From: a@b.ru\r\nContent-Type: application/octet-stream; name=x.txt\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "MUNDbGllbnRCYW5rRXhjaGFuZ2U=\r\n");
  ASSERT_EQ(file.attachments.size(), 1u);
  EXPECT_EQ(file.attachments[0].content, "1CClientBankExchange");
  EXPECT_EQ(file.raw_body(file.attachments[0]), "MUNDbGllbnRCYW5rRXhjaGFuZ2U=\r\n");
  EXPECT_FALSE(file.text_body);
}

// An unrecognised charset does not fail the parse: the bytes come out as UTF-8 with the invalid
// one replaced by U+FFFD.
TEST(Mime, TextInAnUnknownCharsetOrBrokenUtf8IsStillText) {
  Message m = parsed("Content-Type: text/plain; charset=x-unknown\r\n\r\nok \xFF");
  EXPECT_EQ(m.text_body, "ok \xEF\xBF\xBD");
}

// Bytes that are not UTF-8 never leave the parser in a text: an RFC 2231 value that decodes to a byte outside
// UTF-8, and raw header bytes shaped like UTF-8 past U+10FFFF (F6 AC 8A A0), become U+FFFD like broken bodies do.
TEST(Mime, EveryTextIsUtf8) {
  const std::string beyond = "\xF6\xAC\x8A\xA0";
  const std::string raw = "From: \"Bank " + beyond + "\" <st" + beyond + "@bank.ru>, Group " + beyond +
                          ": one" + beyond + "@bank.ru;\r\n"
                          "Subject: Statement " + beyond + "\r\n"
                          "X-Note" + beyond + ": value " + beyond + "\r\n"
                          "MIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                          "--b\r\n"
                          "Content-Type: application/octet-stream; name*=utf-8''%FF.bin; x" + beyond + "=" + beyond +
                          "\r\n"
                          "Content-Disposition: attachment" + beyond + "; filename*=utf-8''%FF.txt\r\n"
                          "Content-Transfer-Encoding: 8bit" + beyond + "\r\n\r\n"
                          "1CClientBankExchange\r\n"
                          "--b\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "Content-Disposition: attachment; filename*=utf-8''%C3%28.txt\r\n\r\n"
                          "x\r\n"
                          "--b--\r\n";
  Message m = parsed(raw);
  // Collects every string the parser produced: header names and values, the subject, addresses and
  // group members, and each attachment's type fields and parameters.
  std::vector<std::string> texts;
  for (const auto& [name, value] : m.headers) texts.insert(texts.end(), {name, value});
  texts.push_back(m.subject.value_or(""));
  for (const Address& a : m.from) {
    texts.insert(texts.end(), {a.name, a.email});
    for (const Address& member : a.members) texts.insert(texts.end(), {member.name, member.email});
  }
  ASSERT_EQ(m.attachments.size(), 2u);
  for (const Part& part : m.attachments) {
    texts.insert(texts.end(), {part.type, part.subtype, part.disposition.value_or(""),
                               part.transfer_encoding.value_or("")});
    for (const auto* params : {&part.type_params, &part.disposition_params})
      for (const Param& p : *params) texts.insert(texts.end(), {p.name, p.value});
  }
  for (const std::string& text : texts) EXPECT_TRUE(platform::is_valid_utf8(text)) << text;
  // A percent-escaped 0xFF in filename* becomes U+FFFD before the extension.
  EXPECT_EQ(m.attachments[0].disposition_param("filename"), "\uFFFD.txt");
  // The malformed pair C3 28 becomes the three bytes of U+FFFD followed by '(', which lands at
  // offset 3.
  EXPECT_EQ(m.attachments[1].disposition_param("filename").value_or("").find('('), 3u);
  EXPECT_NE(m.subject.value_or("").find("\uFFFD"), std::string::npos);
}

// A part in SCSU whose bytes once kept ICU's converter from ever returning: the message parses, with some text.
TEST(Mime, TextInScsuThatOnceHungTheParserEnds) {
  const std::string raw =
      platform::read_file(std::filesystem::path(LEDGER_FIXTURES_DIR) / "hostile/mime-scsu.eml").value_or("");
  // Guards against passing on an empty or changed fixture file: the charset under test must appear
  // in it.
  ASSERT_TRUE(raw.find("charset=SCSU") != std::string::npos);
  Message m = parsed(raw);
  // Only a non-empty text body is required, not any particular text.
  ASSERT_TRUE(m.text_body);
  EXPECT_FALSE(m.text_body->empty());
}

TEST(Mime, BytesWithoutAnyHeaderAreNoMessage) {
  // Both empty input and binary bytes with no header line are refused with the same fixed message.
  for (std::string bytes : {std::string(), std::string("\x01\x02 no header here")}) {
    auto m = parse(bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "не удалось разобрать письмо");
  }
}

TEST(Mime, DeepNestingIsParsedWithoutRunningAway) {
  std::string raw = "From: a@b.ru\r\n";
  // Each of 5000 levels declares a multipart boundary and immediately opens it, so the single leaf
  // sits 5000 levels down; parse must still return a Message.
  for (int i = 0; i < 5000; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
           "\r\n";
  }
  raw += "Content-Type: application/octet-stream\r\n\r\ndeep\r\n";
  auto m = parse(raw);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->attachments.empty());  // beyond the walked depth
}

// Parts whose bodies are broken where GMime's decoder looks back at the end of each piece it decodes (stray "=",
// a cut escape sequence), next to sound ones.
TEST(Mime, ContentOnDemandIsTheContentOfAFullParse) {
  std::string bytes;
  // 13000 varied bytes make bodies long enough to cross the 4096 and 8192 offsets used below.
  for (int i = 0; i < 13000; ++i) bytes += static_cast<char>((i * 7919) >> 3);
  std::string b64 = test_support::base64_lines(bytes);
  std::string b64_broken = b64;
  // Stray '=' characters go just around offsets 4096 and 8192 of the base64 text.
  for (size_t at : {4094u, 4095u, 4096u, 8191u, 8192u, 8193u}) b64_broken.insert(at, "=");
  std::string qp = test_support::quoted_printable(bytes);
  std::string qp_broken = qp;
  // A cut escape "=4" and a soft line break missing its LF are placed near the same offsets in the
  // quoted-printable text.
  qp_broken.insert(4095, "=4");
  qp_broken.insert(8190, "=\r");
  const std::string uu = "begin 644 a.bin\n#86)C\n`\nend\n";
  // The parts mix sound and broken encodings with binary bodies, a part without an encoding
  // header, uuencode, an empty base64 body and converted text attachments.
  const std::vector<test_support::MimePart> parts = {
      text_body_part("the text body"),
      test_support::MimePart{"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n",
                                b64},
      test_support::MimePart{"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n",
                                b64_broken},
      test_support::MimePart{
          "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n", qp},
      test_support::MimePart{
          "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n", qp_broken},
      test_support::MimePart{"Content-Type: application/pdf\r\nContent-Transfer-Encoding: binary\r\n", bytes},
      test_support::MimePart{"Content-Type: application/pdf\r\n", "%PDF-1.4 no encoding header"},
      test_support::MimePart{"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n",
                                uu},
      test_support::MimePart{"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n", ""},
      attachment_part("text/plain; charset=windows-1251; name=a.txt", std::nullopt, kVypiska1251, " BaSe64 "),
      attachment_part("text/html; charset=windows-1251", "attachment; filename=p.html", "<b>" + kVypiska1251 + "</b>",
                      "quoted-printable"),
      attachment_part("text/plain; charset=utf-8; name=b.txt", std::nullopt, "\xD0\x92\xFF broken", "8bit"),
  };
  const std::string raw = mime_message("a@b.ru", "s", parts);
  const Message full = parsed(raw);
  auto on_demand = parse(raw, ContentOf::OnDemand);
  ASSERT_TRUE(on_demand);
  // The text body is not an attachment, so attachment i is parts[i + 1] and the empty base64 part
  // is still counted.
  ASSERT_EQ(full.attachments.size(), parts.size() - 1);
  ASSERT_EQ(on_demand->attachments.size(), full.attachments.size());
  EXPECT_EQ(on_demand->text_body, full.text_body);
  EXPECT_EQ(on_demand->html_body, full.html_body);
  // In a full parse, the sound base64 part decodes back to the original bytes.
  EXPECT_EQ(full.attachments[0].content, bytes);

  for (size_t i = 0; i < full.attachments.size(); ++i) {
    SCOPED_TRACE(i);
    const Part& eager = full.attachments[i];
    const Part& later = on_demand->attachments[i];
    // A full parse decodes everything up front, so content() returns the stored content for every
    // part.
    EXPECT_EQ(eager.deferred, Part::Deferred::No);
    EXPECT_EQ(full.content(eager), eager.content);
    EXPECT_EQ(on_demand->content(later), eager.content);
    // The lengths cover empty, short, just past 4096, and longer than any body, where the whole
    // content is expected.
    for (size_t n : {0u, 1u, 20u, 4097u, 100000u}) {
      EXPECT_EQ(on_demand->content_prefix(later, n), eager.content.substr(0, n)) << n;
    }
  }
  // Only what could not be decoded later was decoded during the parse.
  EXPECT_EQ(on_demand->attachments[0].deferred, Part::Deferred::Base64);
  // The sound quoted-printable part is deferred, and so is the binary part with Identity. The PDF
  // without an encoding header is decoded during the parse.
  EXPECT_EQ(on_demand->attachments[2].deferred, Part::Deferred::QuotedPrintable);
  EXPECT_EQ(on_demand->attachments[5].deferred, Part::Deferred::Identity);
  EXPECT_EQ(on_demand->attachments[6].deferred, Part::Deferred::No);
  // A deferred part's content field is empty after the parse; its bytes come from content() or
  // content_prefix().
  EXPECT_TRUE(on_demand->attachments[0].content.empty());
}

// The cases show html_to_text dropping head, style, script, comments and tags, including an
// attribute value holding '>'. It turns br into a line break and block ends into a blank line, and
// joins table cells with a space. Known named and numeric entities are decoded, while unknown ones
// and a lone '&' stay as written. Whitespace runs collapse and the ends are trimmed.
TEST(HtmlToText, RendersReadableText) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<html><head><title>T</title><style>p{}</style></head><body><p>Hello</p></body></html>", "Hello"},
      {"a<br>b<BR/>c", "a\nb\nc"},
      {"<div>one</div><div>two</div>", "one\n\ntwo"},
      {"<script>var a = '<p>';</script>text", "text"},
      {"x &amp; y &lt;z&gt; &quot;q&quot; &#1042;&#x44B; &numero;5 &unknown; & alone", "x & y <z> \"q\" Вы №5 &unknown; & alone"},
      {"  many \r\n\t spaces  ", "many spaces"},
      {"<a href=\"https://bank.ru/s?a=1&amp;b=2\">Скачать</a>", "Скачать"},
      {"<!-- <p>hidden</p> -->shown", "shown"},
      {"<td>a</td><td>b</td>", "a b"},
      {"1 < 2", "1 < 2"},
      {"<img alt='>' src=x>after", "after"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(TextToHtml, EscapesAndBreaksLines) {
  // &, <, > and " are escaped, and each CRLF, LF or lone CR becomes <br> followed by a newline.
  EXPECT_EQ(text_to_html("a&b<c>\"d\"\r\ne\nf\rg"), "a&amp;b&lt;c&gt;&quot;d&quot;<br>\ne<br>\nf<br>\ng");
  EXPECT_EQ(text_to_html(""), "");
}

}  // namespace
