/*
 * Checks the mail layer that turns a parsed MIME message into stored bank statements. The tests
 * cover the pure decoders and classifiers, then attachment_body, then save_attachments writing
 * into a temporary folder. Raw messages are built with the test-support MIME builders and parsed
 * through parsed(). Each save fills a MessageOutcome with stored paths, report lines and an
 * optional error, and the tests check all three as well as the files left on disk. The last test
 * parses one message both eagerly and on demand and requires the two runs to match.
 */
#include "mail/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/mail_builder.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using platform::mime::Message;
using test_support::attachment_part;
using test_support::mime_message;
using test_support::MimePart;
using test_support::text_body_part;

// A parse failure is recorded as a non-fatal expectation carrying the parser's error text.
// Returning a default Message lets the test go on and fail on its own checks instead of
// dereferencing an empty result.
Message parsed(std::string raw) {
  auto m = platform::mime::parse(std::move(raw));
  EXPECT_TRUE(m) << (m ? "" : m.error());
  return m ? std::move(*m) : Message{};
}

// Only the account of the default sample statement is replaced, so later tests can find their own
// file by looking for that account inside stored file names.
std::string statement_for(std::string account) {
  test_support::SampleStatement s;
  s.account = std::move(account);
  return test_support::sample_statement(s);
}

// Every regular file below the folder, relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing folder gives an empty list; this check comes before the iterator is opened on a path
  // that does not exist.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // generic_string writes forward slashes, so lists taken from two folders compare the same way
    // on every platform.
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
  }
  // Directory iteration order is unspecified, so the list is sorted; the on-demand test compares
  // two of these lists for equality.
  std::sort(out.begin(), out.end());
  return out;
}

// The whole line must match; a line that merely contains the text does not count.
bool contains_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---------------------------------------------------------------------------------------------------------------
// Pure pieces

TEST(DecodeQuotedPrintable, Cases) {
  // Hex after '=' is taken in either case. An invalid or short escape, a lone '=' and a trailing
  // '=' with no break after it are kept literally. A soft break is '=' followed by CRLF, LF or a
  // lone CR. In '==41' the first '=' stays and '=41' becomes 'A'. Blanks before a hard line break
  // are kept.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a=3Db", "a=b"},
      {"a=3db", "a=b"},
      {"=C2=fb=eF", "\xC2\xFB\xEF"},
      {"one=\r\ntwo", "onetwo"},
      {"one=\ntwo", "onetwo"},
      {"one=\rtwo", "onetwo"},
      {"=G1", "=G1"},
      {"=4", "=4"},
      {"ends with=", "ends with="},
      {"ends with=\n", "ends with"},
      {"ends with=\r\n", "ends with"},
      {"=", "="},
      {"==41", "=A"},
      {"blanks stay  \r\nnext", "blanks stay  \r\nnext"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::decode_quoted_printable(c.in), c.out) << c.in;
}

TEST(Base64AlphabetFilter, KeepsOnlyTheAlphabetAndPadding) {
  // Blanks, CR, LF, tab, '*', the two UTF-8 bytes of a Cyrillic letter, '-', '_' and '.' are all
  // dropped, while letters, digits and '=' stay in their order.
  EXPECT_EQ(mail::base64_alphabet_filter("QU J\r\nD*R\tA==\xD0\x96-_."), "QUJDRA==");
  EXPECT_EQ(mail::base64_alphabet_filter(""), "");
}

TEST(IsStatementCandidate, ByNameOrByContent) {
  // The exchange marker followed by a format-version line. The body cases show the marker only
  // counts at offset zero in single-byte text, so a BOM before it, a truncated marker or UTF-16
  // text all fail.
  const std::string magic = "1CClientBankExchange\r\nВерсияФормата=1.03";
  // A .txt or .zip name makes a candidate whatever the body, and the extension is compared
  // regardless of case, even after a Cyrillic base name. A .1c name or any other name needs the
  // body to start with the marker. A ZIP signature or PDF header alone is not enough, and a bare
  // 'txt' with no dot has no extension.
  struct Case {
    std::string name, body;
    bool candidate;
  } cases[] = {
      {"Выписка.TXT", "anything", true},
      {"archive.Zip", "", true},
      {"statement.1c", "not a statement", false},
      {"statement.1c", magic, true},
      {"attachment.bin", magic, true},
      {"attachment.bin", "PK\x03\x04", false},
      {"report.pdf", "%PDF-1.4", false},
      {"short.dat", "1CClientBankExchang", false},
      {"bom.dat", "\xEF\xBB\xBF" + magic, false},
      {"utf16.dat", std::string("1\0C\0", 4), false},
      {"txt", "x", false},
      {"ВЫПИСКА.TXT", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::is_statement_candidate(c.name, c.body), c.candidate) << c.name;
}

TEST(SenderBankHint, FromTheSendersDomain) {
  // Only the first address's domain counts. It must equal a listed domain or end with '.' plus
  // one, so 'notsber.ru' and 'sber.ru.example.com' give nothing. Case is ignored. A group name
  // before ':' and an empty group are passed over to reach the first real address.
  struct Case {
    std::string from;
    std::optional<std::string> hint;
  } cases[] = {
      {"Сбербанк <noreply@sberbank.ru>", "Сбербанк"},
      {"NOREPLY@SBERBANK.RU", "Сбербанк"},
      {"statements@corp.sber.ru", "Сбербанк"},
      {"info@tinkoff.ru", "Т-Банк"},
      {"bank@tochka-bank.ru", "Точка"},
      {"x@mkb.ru", "МКБ"},
      {"x@notsber.ru", std::nullopt},
      {"x@sber.ru.example.com", std::nullopt},
      {"x@open.ru", "Открытие"},
      {"x@example.com, y@vtb.ru", std::nullopt},  // only the first address counts
      {"Выписки: first@alfabank.ru, second@vtb.ru;", "Альфа-Банк"},
      {"Пусто:;, after@psbank.ru", "ПСБ"},
      {"Пусто:;", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each sender goes through the real parser inside a minimal message, so header parsing is part
    // of what is checked.
    Message m = parsed("From: " + c.from + "\r\nSubject: s\r\n\r\nbody");
    EXPECT_EQ(mail::sender_bank_hint(m), c.hint) << c.from;
  }
  EXPECT_EQ(mail::sender_bank_hint(parsed("Subject: no sender\r\n\r\nbody")), std::nullopt);
  // The size of the domain table is pinned, so adding or removing a bank also requires changing
  // this number.
  EXPECT_EQ(mail::SENDER_BANK_DOMAINS.size(), 15u);
}

// ---------------------------------------------------------------------------------------------------------------
// Attachment bodies

// The body of the message's only attachment.
std::string body_of(const MimePart& part) {
  // A text body comes before the attachment, so expecting exactly one attachment shows that the
  // body part is not counted as one. An empty list yields an empty string instead of indexing past
  // the end.
  Message m = parsed(mime_message("bank@bank.ru", "s", {text_body_part("hello"), part}));
  EXPECT_EQ(m.attachments.size(), 1u);
  return m.attachments.empty() ? "" : mail::attachment_body(m, m.attachments[0]);
}

TEST(AttachmentBody, TextPartsKeepTheirOwnBytes) {
  // In every case the part comes back as the exact windows-1251 bytes it was given, not converted
  // to UTF-8, whatever transfer encoding the header names, including a mixed-case name wrapped in
  // blanks.
  const std::string text1251 = test_support::to_windows1251("Выписка по счёту\r\nКонецФайла\r\n");
  EXPECT_EQ(body_of(attachment_part("text/plain; charset=windows-1251", "attachment; filename=a.txt", text1251)),
            text1251);
  EXPECT_EQ(body_of(attachment_part("text/plain; charset=windows-1251", "attachment; filename=a.txt", text1251,
                                    "quoted-printable")),
            text1251);
  EXPECT_EQ(body_of(attachment_part("text/plain; charset=windows-1251", "attachment; filename=a.txt", text1251,
                                    " BaSe64 ")),
            text1251);
  EXPECT_EQ(body_of(attachment_part("text/plain; charset=windows-1251", "attachment; filename=a.txt", text1251,
                                    "8bit")),
            text1251);
}

TEST(AttachmentBody, Base64WithStrayCharactersOrBrokenPadding) {
  // The header is written by hand so the body reaches the message exactly as given, with stray
  // characters and broken padding left in place.
  auto text_part = [](std::string body) {
    return MimePart{"Content-Type: text/plain; charset=windows-1251\r\nContent-Disposition: attachment; "
                    "filename=a.txt\r\nContent-Transfer-Encoding: base64\r\n",
                    std::move(body)};
  };
  // '*', the blank and the line break are dropped before strict decoding. The remaining 12
  // characters 'wvvv6PHq4A==' form 3 groups, which give 9 bytes minus 2 for the padding, so 7
  // bytes result.
  EXPECT_EQ(body_of(text_part("wvvv 6PHq\r\n*4A==")), "\xC2\xFB\xEF\xE8\xF1\xEA\xE0");
  // Without its final "=" the text does not decode and is used as it stands.
  EXPECT_EQ(body_of(text_part("wvvv6PHq4A=")), "wvvv6PHq4A=");
  // Unused bits that are not zero make the text undecodable too.
  EXPECT_EQ(body_of(text_part("QR==")), "QR==");
}

TEST(AttachmentBody, OtherPartsAsTheParserDecodedThem) {
  // A ZIP attachment comes back byte for byte, and an octet-stream part keeps whatever the parser
  // decoded from its quoted-printable body.
  const std::string zip = test_support::ZipWriter().stored("a.txt", "data").bytes();
  EXPECT_EQ(body_of(attachment_part("application/zip", "attachment; filename=a.zip", zip)), zip);
  EXPECT_EQ(body_of(attachment_part("application/octet-stream", std::nullopt, "\x00\x01\xFF" + std::string(10, 'z'),
                                    "quoted-printable")),
            "\x00\x01\xFF" + std::string(10, 'z'));
  // HTML is a text the parser converts: it arrives as UTF-8.
  EXPECT_EQ(body_of(attachment_part("text/html; charset=windows-1251", "attachment; filename=a.html",
                                    test_support::to_windows1251("<p>Выписка</p>"))),
            "<p>Выписка</p>");
}

// ---------------------------------------------------------------------------------------------------------------
// Attachments into the statement intake, with messages as banks send them

class SaveAttachments : public ::testing::Test {
 protected:
  // Each test gets its own temporary intake folder.
  test_support::TempDir out;
  // Filled by save(); the tests read its paths, lines and error afterwards.
  mail::MessageOutcome outcome;

  // Parses the raw text and runs the intake into out. By default no bank hint is passed.
  void save(const std::string& raw, std::optional<std::string> hint = std::nullopt) {
    Message m = parsed(raw);
    mail::save_attachments(m, out.path(), hint, outcome);
  }
};

TEST_F(SaveAttachments, AWindows1251TextStatementReachesTheIntakeAsItsOwnBytes) {
  const std::string statement = test_support::to_windows1251(statement_for("40702810938000012345"));
  // Both transfer encodings must leave the same windows-1251 bytes on disk. Each pass uses its own
  // folder and outcome, so the second pass cannot see the first one's file.
  for (const char* encoding : {"base64", "quoted-printable"}) {
    SCOPED_TRACE(encoding);
    test_support::TempDir dir;
    mail::MessageOutcome result;
    // The subject and the file name are RFC 2047 encoded-words, and the second report line expects
    // the name in decoded form.
    Message m = parsed(mime_message(
        "СберБизнес <sbbol@sberbank.ru>", "=?UTF-8?B?0JLRi9C/0LjRgdC60LA=?=",
        {text_body_part("Выписка во вложении"),
         attachment_part("text/plain; charset=windows-1251; name=\"=?UTF-8?B?0JLRi9C/0LjRgdC60LAudHh0?=\"",
                         "attachment; filename=\"=?UTF-8?B?0JLRi9C/0LjRgdC60LAudHh0?=\"", statement, encoding)}));
    // The hint is derived from this message's own sender.
    mail::save_attachments(m, dir.path(), mail::sender_bank_hint(m), result);
    EXPECT_FALSE(result.error);
    ASSERT_EQ(result.paths.size(), 1u);
    EXPECT_EQ(platform::read_file(result.paths[0]), statement);
    // A stored statement yields two lines: an indented first line whose text is not fixed here,
    // then the attachment's name.
    ASSERT_EQ(result.lines.size(), 2u);
    EXPECT_TRUE(result.lines[0].starts_with("  ")) << result.lines[0];
    EXPECT_EQ(result.lines[1], "  вложение: Выписка.txt");
  }
}

TEST_F(SaveAttachments, AZipAttachmentIsUnpackedByTheIntake) {
  const std::string zip = test_support::ZipWriter()
                              .deflated("выписка1.txt", test_support::to_windows1251(statement_for("40702810900000000001")))
                              .deflated("readme.pdf", "%PDF")
                              .bytes();
  // Only the text statement inside the archive is stored; the PDF entry produces no path.
  save(mime_message("bank@vtb.ru", "s",
                    {text_body_part("see attached"),
                     attachment_part("application/zip; name=\"statements.zip\"",
                                     "attachment; filename=\"statements.zip\"", zip)}),
       "ВТБ");
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.paths.size(), 1u);
  EXPECT_TRUE(fs::exists(outcome.paths[0]));
  // The report line names the archive itself, not the file inside it.
  EXPECT_EQ(outcome.lines.back(), "  вложение: statements.zip");
}

TEST_F(SaveAttachments, ANameOnlyInContentTypeIsUsed) {
  // The part has no Content-Disposition, so the name parameter of Content-Type is the name that is
  // used and reported.
  save(mime_message("bank@bank.ru", "s",
                    {attachment_part("text/plain; charset=utf-8; name=\"kl_to_1c.txt\"", std::nullopt,
                                     statement_for("40702810900000000002"))}));
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.paths.size(), 1u);
  EXPECT_EQ(outcome.lines.back(), "  вложение: kl_to_1c.txt");
}

TEST_F(SaveAttachments, WithoutAnyNameOnlyTheContentMakesACandidate) {
  const std::string zip =
      test_support::ZipWriter().stored("a.txt", statement_for("40702810900000000003")).bytes();
  // Neither part has a name. The first part is a candidate by its content and is stored under a
  // name holding its account. The ZIP has no .zip name and does not start with the marker, so it
  // is never a candidate.
  save(mime_message("bank@bank.ru", "s",
                    {attachment_part("application/octet-stream", std::nullopt, statement_for("40702810900000000004")),
                     attachment_part("application/octet-stream", std::string("attachment"), zip)}));
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.paths.size(), 1u);
  EXPECT_NE(outcome.paths[0].filename().string().find("40702810900000000004"), std::string::npos);
  // A nameless part is reported as attachment.bin.
  EXPECT_EQ(outcome.lines.back(), "  вложение: attachment.bin");
  EXPECT_EQ(files_under(out.path()).size(), 1u);  // the nameless ZIP was never opened
}

TEST_F(SaveAttachments, AnEmptyFileNameStaysEmpty) {
  // An explicit empty filename in Content-Disposition is used instead of the Content-Type name.
  // The part still qualifies through its content, and the report line shows the empty name.
  save(mime_message("bank@bank.ru", "s",
                    {attachment_part("text/plain; name=\"named.txt\"", std::string("attachment; filename=\"\""),
                                     statement_for("40702810900000000005"))}));
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.paths.size(), 1u);
  EXPECT_EQ(outcome.lines.back(), "  вложение: ");
}

TEST_F(SaveAttachments, ABrokenBase64BodyGoesInAsItStands) {
  // The padding is missing: the intake gets the Base64 text itself, which is no statement.
  MimePart broken{"Content-Type: text/plain; charset=windows-1251; name=statement.txt\r\n"
                  "Content-Transfer-Encoding: base64\r\n",
                  "MUNDbGllbnRCYW5rRXhjaGFuZ2U\r\n"};
  save(mime_message("bank@bank.ru", "s", {text_body_part("x"), broken}));
  // A body that is no statement is skipped without an error, a line or a file.
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(outcome.paths.empty());
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_TRUE(files_under(out.path()).empty());
}

TEST_F(SaveAttachments, AnIntakeErrorEndsTheAttachmentsOfTheMessage) {
  const std::string first = statement_for("40702810900000000011");
  const std::string third = statement_for("40702810900000000033");
  // The second part starts with a ZIP signature but is no archive, so opening it fails and sets
  // the error before the third part is reached.
  save(mime_message("bank@sberbank.ru", "s",
                    {attachment_part("text/plain", std::string("attachment; filename=first.txt"), first),
                     attachment_part("application/zip", std::string("attachment; filename=second.zip"),
                                     std::string("PK\x03\x04") + " not really an archive"),
                     attachment_part("text/plain", std::string("attachment; filename=third.txt"), third)}),
       "Сбербанк");
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->starts_with("не удалось открыть архив: ")) << *outcome.error;
  // After the error the outcome lists no paths, even though the first file stays on disk along
  // with its two lines.
  EXPECT_TRUE(outcome.paths.empty());
  // The first statement stays on disk and its lines stay; the third was never looked at.
  const auto files = files_under(out.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("40702810900000000011"), std::string::npos) << files[0];
  ASSERT_EQ(outcome.lines.size(), 2u);
  EXPECT_EQ(outcome.lines[1], "  вложение: first.txt");
}

// Names from a mail that once failed every run: a byte that is no UTF-8 reached the lines as it was, a control
// character the file name. (The parser's texts end at a NUL, so %00 cuts the name short.) The files are stored,
// and each line shows its name as one line of UTF-8.
TEST_F(SaveAttachments, NamesWithControlCharactersOrBytesOutsideUtf8AreStoredAndShownSafely) {
  save(mime_message("bank@sberbank.ru", "s",
                    {attachment_part("text/plain", std::string("attachment; filename*=utf-8''a.t%01t"),
                                     statement_for("40702810900000000021")),
                     attachment_part("text/plain", std::string("attachment; filename*=utf-8''%FF%0A.txt"),
                                     statement_for("40702810900000000022")),
                     attachment_part("text/plain", std::string("attachment; filename*=utf-8''a.t%00t"),
                                     statement_for("40702810900000000023"))}));
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.paths.size(), 3u);
  // Each stored name is a bank name, '_', the account, then the attachment's extension with a
  // control character turned into '_'. '%FF%0A.txt' keeps '.txt', and 'a.t%00t' is cut at the NUL
  // to '.t'.
  EXPECT_EQ(outcome.paths[0].filename(), "Сбербанк_40702810900000000021.t_t");
  EXPECT_EQ(outcome.paths[1].filename(), "Сбербанк_40702810900000000022.txt");
  EXPECT_EQ(outcome.paths[2].filename(), "Сбербанк_40702810900000000023.t");
  ASSERT_EQ(outcome.lines.size(), 6u);
  // Report lines are at odd indices. A control byte is shown as \xNN, a newline as \n, and a byte
  // that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(outcome.lines[1], "  вложение: a.t\\x01t");
  EXPECT_EQ(outcome.lines[3], "  вложение: \uFFFD\\n.txt");
}

TEST_F(SaveAttachments, AMessageWithoutAttachmentsLeavesTheOutcomeEmpty) {
  // Marker text in the message body does not count, because only attachments reach the intake.
  save(mime_message("bank@bank.ru", "s", {text_body_part("1CClientBankExchange in the text is no attachment")}));
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_TRUE(outcome.paths.empty());
  EXPECT_FALSE(outcome.error);
}

TEST_F(SaveAttachments, NonCandidatesAndNonStatementsAreSkippedSilently) {
  save(mime_message("bank@bank.ru", "s",
                    {attachment_part("application/pdf", std::string("attachment; filename=report.pdf"), "%PDF-1.4"),
                     attachment_part("text/plain", std::string("attachment; filename=notes.txt"), "just notes"),
                     attachment_part("text/plain", std::string("attachment; filename=real.txt"),
                                     statement_for("40702810900000000044"))}));
  EXPECT_FALSE(outcome.error);
  ASSERT_EQ(outcome.paths.size(), 1u);
  // notes.txt is a candidate by its name, yet it is no statement, so it leaves no line.
  EXPECT_TRUE(contains_line(outcome.lines, "  вложение: real.txt"));
  EXPECT_FALSE(contains_line(outcome.lines, "  вложение: notes.txt"));
}

TEST(SaveAttachmentsOnDemand, AttachmentsDecodedWhenLookedAtGiveTheSameBodiesFilesAndLines) {
  const std::string statement = test_support::to_windows1251(statement_for("40702810900000000051"));
  // One message covers every path: a PDF that merely contains a statement, a nameless part that
  // qualifies by content, a quoted-printable .dat, a nameless ZIP, windows-1251 text as .txt and
  // as .1c, and an HTML part.
  const std::string raw = mime_message(
      "bank@sberbank.ru", "s",
      {text_body_part("see the attachments"),
       attachment_part("application/pdf", std::string("attachment; filename=report.pdf"), "%PDF-1.4 " + statement),
       attachment_part("application/octet-stream", std::nullopt, statement_for("40702810900000000052")),
       attachment_part("application/octet-stream", std::string("attachment; filename=st.dat"),
                       statement_for("40702810900000000053"), "quoted-printable"),
       attachment_part("application/octet-stream", std::string("attachment"),
                       test_support::ZipWriter().stored("a.txt", statement_for("40702810900000000054")).bytes()),
       attachment_part("text/plain; charset=windows-1251", std::string("attachment; filename=kl_to_1c.txt"),
                       statement),
       attachment_part("text/plain; charset=windows-1251", std::string("attachment; filename=st.1c"), statement,
                       "quoted-printable"),
       attachment_part("text/html; charset=windows-1251", std::string("attachment; filename=p.html"),
                       test_support::to_windows1251("<p>Выписка</p>"))});

  struct Run {
    test_support::TempDir out;
    mail::MessageOutcome outcome;
    std::vector<std::string> bodies;
    std::vector<std::string> lines;  // with the output folder written as <out>
  };
  // Collects every attachment's body and the intake's lines. Each occurrence of the temporary
  // folder's path is replaced by <out>, so two runs in different folders can compare equal.
  auto run = [&](platform::mime::ContentOf content_of, Run& r) {
    auto m = platform::mime::parse(raw, content_of);
    ASSERT_TRUE(m);
    for (const auto& part : m->attachments) r.bodies.push_back(mail::attachment_body(*m, part));
    mail::save_attachments(*m, r.out.path(), std::nullopt, r.outcome);
    for (std::string line : r.outcome.lines) {
      for (size_t at; (at = line.find(r.out.path().string())) != std::string::npos;) {
        line.replace(at, r.out.path().string().size(), "<out>");
      }
      r.lines.push_back(line);
    }
  };
  Run full, on_demand;
  // The same raw text is parsed once with every part decoded up front and once on demand. Bodies,
  // lines, error and stored files must all be identical.
  run(platform::mime::ContentOf::AllParts, full);
  run(platform::mime::ContentOf::OnDemand, on_demand);

  EXPECT_EQ(on_demand.bodies, full.bodies);
  EXPECT_EQ(on_demand.lines, full.lines);
  EXPECT_EQ(on_demand.outcome.error, full.outcome.error);
  EXPECT_EQ(files_under(on_demand.out.path()), files_under(full.out.path()));
  EXPECT_EQ(files_under(full.out.path()).size(), 4u);  // 51 as .txt and as .1c, 52 and 53 by their content
  // The nameless part is reported as attachment.bin, and the quoted-printable .1c text still
  // reaches the intake.
  EXPECT_TRUE(contains_line(full.lines, "  вложение: attachment.bin"));
  EXPECT_TRUE(contains_line(full.lines, "  вложение: st.1c"));
}

TEST(MessageOutcome, TheSinkAppendsLinesUnchanged) {
  mail::MessageOutcome outcome;
  // The sink appends each string to lines exactly as passed, with no indentation added or removed.
  LineSink sink = outcome.line_sink();
  sink("  one");
  sink("two");
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{"  one", "two"}));
}

}  // namespace
