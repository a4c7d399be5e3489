// The IMAP client against a real Dovecot on loopback, over implicit TLS with a certificate from the test CA.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "mail/imap.h"
#include "mail/message.h"
#include "platform/files.h"
#include "platform/mime.h"
#include "support/dovecot.h"
#include "support/mail_builder.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace {

using mail::ImapConn;

// Builds a minimal message with CRLF line ends; the subject is also used as the local part of the
// Message-ID.
std::string message(std::string_view subject, std::string_view body) {
  return fmt::format(
      "From: Bank <statements@bank.example>\r\nTo: clerk@example.test\r\nSubject: {}\r\n"
      "Date: Mon, 2 Dec 2024 10:00:00 +0300\r\nMessage-ID: <{}@bank.example>\r\n\r\n{}",
      subject, subject, body);
}

// Google Test constructs the fixture anew for each test, so every test gets its own Dovecot
// instance and mailboxes.
class ImapDovecot : public ::testing::Test {
 protected:
  test_support::Dovecot dovecot;

  // Throws instead of asserting so that a helper returning a value can still abort the test; a
  // failed connect appends the server log to the error for diagnosis.
  ImapConn logged_in() {
    auto conn = ImapConn::connect(dovecot.host(), dovecot.port());
    if (!conn) throw std::runtime_error(conn.error() + "\n" + dovecot.log());
    auto login = conn->login(dovecot.user(), dovecot.password());
    if (!login) throw std::runtime_error(login.error());
    return std::move(*conn);
  }
};

// Tags count up per command on the connection: login is A0001, SELECT A0002, so the NOOP reply
// must carry A0003, and the returned text includes that tagged completion line.
TEST_F(ImapDovecot, ConnectsLogsInSelectsAndLogsOut) {
  auto conn = ImapConn::connect(dovecot.host(), dovecot.port());
  ASSERT_TRUE(conn) << conn.error() << dovecot.log();
  ASSERT_TRUE(conn->login(dovecot.user(), dovecot.password()));
  ASSERT_TRUE(conn->select("INBOX"));
  auto noop = conn->command("NOOP");
  ASSERT_TRUE(noop) << noop.error();
  EXPECT_TRUE(noop->text.starts_with("A0003 OK")) << noop->text;
  conn->logout();
}

// The error is exactly the server's tagged NO line for the first command, with no trailing line
// break.
TEST_F(ImapDovecot, RefusedLoginReportsTheTaggedNoLine) {
  auto conn = ImapConn::connect(dovecot.host(), dovecot.port());
  ASSERT_TRUE(conn) << conn.error();
  auto login = conn->login(dovecot.user(), "not the password");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "A0001 NO [AUTHENTICATIONFAILED] Authentication failed.");
}

// SELECT is the second command here, hence the A0002 tag; the error keeps the server's wording but
// has its line ending stripped.
TEST_F(ImapDovecot, SelectOfAMissingMailboxFailsWithTheServersLine) {
  ImapConn conn = logged_in();
  auto select = conn.select("NoSuchFolder");
  ASSERT_FALSE(select);
  EXPECT_TRUE(select.error().starts_with("A0002 NO ")) << select.error();
  EXPECT_NE(select.error().find("Mailbox doesn't exist"), std::string::npos) << select.error();
  EXPECT_FALSE(select.error().ends_with("\n"));
}

// UIDs are per mailbox, so the three INBOX messages get 1 to 3 and the single Archive message gets
// 1 as well.
TEST_F(ImapDovecot, UidSearchListsTheMessagesInOrder) {
  for (int i = 1; i <= 3; ++i) dovecot.add_message(message(fmt::format("m{}", i), "text\r\n"));
  dovecot.add_message(message("elsewhere", "text\r\n"), "Archive");
  ImapConn conn = logged_in();
  ASSERT_TRUE(conn.select("INBOX"));
  auto search = conn.command("UID SEARCH ALL");
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(mail::parse_search_uids(search->text), (std::vector<uint32_t>{1, 2, 3}));

  ASSERT_TRUE(conn.select("Archive"));
  // Plain SEARCH returns sequence numbers rather than UIDs; with one message both are 1.
  auto archive = conn.command("SEARCH ALL");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(mail::parse_search_uids(archive->text), (std::vector<uint32_t>{1}));
}

TEST_F(ImapDovecot, FetchesALargeMessageWholeAndLeavesItUnseen) {
  std::string body;
  // Fixed-width line numbers keep every line the same length; the loop stops once the body reaches
  // 6 * 1024 * 1024 = 6291456 bytes, so the literal is several megabytes long.
  for (int i = 0; body.size() < 6 * 1024 * 1024; ++i) body += fmt::format("line {:08} of the statement\r\n", i);
  const std::string raw = message("large", body);
  // Delivery order fixes the UIDs: small is 1, large is 2, and the one delivered as read is 3.
  dovecot.add_message(message("small", "hi\r\n"));
  dovecot.add_message(raw);
  dovecot.add_message(message("read before", "hi\r\n"), "INBOX", /*seen=*/true);

  ImapConn conn = logged_in();
  ASSERT_TRUE(conn.select("INBOX"));
  // BODY.PEEK fetches without setting \Seen, which the FLAGS check below relies on.
  auto fetch = conn.command("UID FETCH 2 BODY.PEEK[]");
  ASSERT_TRUE(fetch) << fetch.error();
  // The literal bytes come back separately from the response text, while the text keeps the {size}
  // marker announcing them.
  ASSERT_EQ(fetch->literals.size(), 1u);
  EXPECT_EQ(fetch->literals[0].size(), raw.size());
  EXPECT_TRUE(fetch->literals[0] == raw);
  EXPECT_NE(fetch->text.find(fmt::format("{{{}}}\r\n", raw.size())), std::string::npos);

  auto flags = conn.command("UID FETCH 1:* FLAGS");
  ASSERT_TRUE(flags) << flags.error();
  // Only the message that was delivered as read carries \Seen; the fetched one does not.
  EXPECT_NE(flags->text.find("UID 3 FLAGS (\\Seen"), std::string::npos) << flags->text;
  EXPECT_EQ(flags->text.find("UID 2 FLAGS (\\Seen"), std::string::npos) << flags->text;
  // Counting every \Seen occurrence guards against a flag appearing on some message the two finds
  // above did not look at.
  size_t seen = 0;
  for (size_t at = flags->text.find("\\Seen"); at != std::string::npos; at = flags->text.find("\\Seen", at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << flags->text;
  conn.logout();
}

TEST_F(ImapDovecot, AStatementMailedByTheBankIsFetchedParsedAndStoredAsSent) {
  // The statement is converted to windows-1251 and sent quoted-printable, so the byte comparison
  // at the end checks that decoding restores the exact original bytes.
  const std::string statement = test_support::to_windows1251(test_support::sample_statement());
  dovecot.add_message(test_support::mime_message(
      "=?UTF-8?B?0KHQsdC10YDQkdC40LfQvdC10YE=?= <sbbol@sberbank.ru>", "=?UTF-8?B?0JLRi9C/0LjRgdC60LA=?=",
      {test_support::text_body_part("Выписка во вложении"),
       test_support::attachment_part("text/plain; charset=windows-1251; name=\"kl_to_1c.txt\"",
                                        "attachment; filename=\"kl_to_1c.txt\"", statement, "quoted-printable")}));

  ImapConn conn = logged_in();
  ASSERT_TRUE(conn.select("INBOX"));
  auto uids = conn.command("UID SEARCH ALL");
  ASSERT_TRUE(uids) << uids.error();
  ASSERT_EQ(mail::parse_search_uids(uids->text), std::vector<uint32_t>{1});
  auto fetch = conn.command("UID FETCH 1 BODY.PEEK[]");
  ASSERT_TRUE(fetch) << fetch.error();
  ASSERT_EQ(fetch->literals.size(), 1u);
  conn.logout();

  // The fetched literal is moved into the MIME parser only after logout, so parsing does not
  // depend on the live connection.
  auto message = platform::mime::parse(std::move(fetch->literals[0]));
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->subject, "Выписка");
  const auto hint = mail::sender_bank_hint(*message);
  EXPECT_EQ(hint, "Сбербанк");
  test_support::TempDir out;
  mail::MessageOutcome outcome;
  // save_attachments reports through outcome: an optional error, the written paths and
  // human-readable log lines, the last of which names the saved attachment.
  mail::save_attachments(*message, out.path(), hint, outcome);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  ASSERT_EQ(outcome.paths.size(), 1u);
  EXPECT_EQ(platform::read_file(outcome.paths[0]), statement);
  EXPECT_EQ(outcome.lines.back(), "  вложение: kl_to_1c.txt");
}

}  // namespace
