// Collection runs against a real Dovecot over implicit TLS, with statement links served by a real HTTP server on
// loopback: attachments as banks send them, links behind redirect pages, junk, a failing intake, and the checkpoint
// across runs.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mail/collect.h"
#include "mail/imap.h"
#include "platform/text.h"
#include "store/intake.h"
#include "support/deflate64_writer.h"
#include "support/bank_mail.h"
#include "support/dovecot.h"
#include "support/fake_server.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Attachment;
using test_support::build_message;
using test_support::Mail;
using test_support::SampleStatement;
using test_support::Transfer;

using Checkpoints = std::map<std::string, uint32_t>;

std::string account(int n) { return fmt::format("4070281093800000{:04}", n); }

// A statement in windows-1251, as banks' programs write it.
std::string statement_1251(int n, std::string_view date = "01.02.2024") {
  return test_support::to_windows1251(test_support::sample_statement(
      SampleStatement{.account = account(n), .date_from = std::string(date), .date_to = std::string(date)}));
}

fs::path statement_path(const fs::path& out, int n, std::string_view folder = "2024-02-01",
                        std::string_view ext = "txt") {
  return out / folder / fmt::format("Сбербанк_{}.{}", account(n), ext);
}

std::string intake_line(const fs::path& out, int n, std::string_view period = "01.02.2024") {
  return fmt::format("  банк: Сбербанк | счёт: {} | период: {} | операций: 2 | владелец: ООО \"Ромашка\" (ИНН "
                     "7701234567) → {}",
                     account(n), period, statement_path(out, n).string());
}

class CollectDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot.point(settings);
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", web.port(), path); }

  // One run at `later` after the test's start (a failed message is due again an hour after it failed).
  Result<std::vector<fs::path>> run(bool reread_all = false, std::chrono::seconds later = {}) {
    lines.clear();
    auto done = mail::collect(settings, out.path(), reread_all, [this](std::string line) { lines.push_back(line); },
                              program.path(), start + later);
    if (!done) return fail(std::move(done.error()));
    report = *done;
    return std::move(done->paths);
  }

  // Per mailbox, the UID up to which every message is dealt with.
  Checkpoints checkpoint() const {
    Checkpoints uids;
    auto loaded = mail::Checkpoint::load(program.path());
    EXPECT_TRUE(loaded) << loaded.error();
    if (loaded) {
      for (const auto& [mailbox, state] : loaded->mailboxes) uids[mailbox] = state.last_uid();
    }
    return uids;
  }

  // Messages first..last, each with the statement of the account of its number.
  void add_statement_mails(int first, int last) {
    for (int i = first; i <= last; ++i) {
      dovecot.add_message(build_message(Mail{
          .subject = fmt::format("Выписка {}", i),
          .attachments = {Attachment{"st.txt", "text/plain", "windows-1251", Transfer::Base64, statement_1251(i)}}}));
    }
  }
  // Where the statements of those messages are stored.
  std::vector<fs::path> statements(int first, int last) const {
    std::vector<fs::path> paths;
    for (int i = first; i <= last; ++i) paths.push_back(statement_path(out.path(), i));
    return paths;
  }
  // The lines of the last run that begin so.
  std::vector<std::string> lines_starting(std::string_view start) const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.starts_with(start)) found.push_back(line);
    }
    return found;
  }

  void store_checkpoint(const Checkpoints& uids) {
    mail::Checkpoint c;
    for (const auto& [mailbox, uid] : uids) c.mailboxes[mailbox].tried_uid = uid;
    ASSERT_TRUE(c.save(program.path()));
  }

  // The flags of every message of INBOX, as the server keeps them.
  std::string flags() {
    auto conn = mail::ImapConn::connect(dovecot.host(), dovecot.port());
    EXPECT_TRUE(conn) << conn.error();
    EXPECT_TRUE(conn->login(dovecot.user(), dovecot.password()));
    EXPECT_TRUE(conn->select("INBOX"));
    auto reply = conn->command("FETCH 1:* (FLAGS)");
    conn->logout();
    return reply ? reply->text : reply.error();
  }

  test_support::Dovecot dovecot;
  test_support::FakeServer web;
  test_support::TempDir program;  // holds mail_state.json
  test_support::TempDir out;
  mail::Settings settings;
  std::vector<std::string> lines;
  mail::CollectReport report;
  const std::chrono::sys_seconds start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(CollectDovecot, StoresStatementsAsBanksSendThemAndRetriesAFailureLater) {
  web.start();
  // 1: a windows-1251 text attachment in Base64.
  dovecot.add_message(build_message(Mail{
      .subject = "Выписка за 01.02.2024",
      .text = "Выписка во вложении.",
      .attachments = {Attachment{"выписка.txt", "text/plain", "windows-1251", Transfer::Base64, statement_1251(1)}}}));
  // 2: the same in quoted-printable.
  dovecot.add_message(build_message(Mail{
      .subject = "Выписка QP",
      .attachments = {Attachment{"st2.txt", "text/plain", "windows-1251", Transfer::QuotedPrintable,
                                 statement_1251(2)}}}));
  // 3: a ZIP of two statements.
  dovecot.add_message(build_message(Mail{
      .subject = "Архив выписок",
      .attachments = {Attachment{"выписки.zip", "application/zip", "", Transfer::Base64,
                                 test_support::ZipWriter()
                                     .deflated("a.txt", statement_1251(3))
                                     .deflated("b.txt", statement_1251(4))
                                     .bytes()}}}));
  // 4: a newsletter whose only links are junk, and a page that is no statement.
  dovecot.add_message(build_message(Mail{
      .from = "Банк <news@sberbank.ru>",
      .subject = "Новости",
      .html = "<a href=\"https://vk.com/sber\">VK</a> <img src=\"" + url("/logo.png") + "\"> <a href=\"" +
              url("/news") + "\">новости</a> <a href=\"" + url("/unsubscribe?u=1") + "\">отписаться</a>"}));
  // 5: a link to a redirect page that leads to the statement.
  dovecot.add_message(build_message(Mail{
      .subject = "Выписка готова",
      .html = "<p>Скачайте выписку: <a href=\"" + url("/statements/open?id=5&amp;fmt=1c") + "\">ссылка</a></p>"}));
  // 6: a statement the intake cannot store (its date folder is blocked below).
  dovecot.add_message(build_message(Mail{
      .subject = "Выписка за март",
      .attachments = {Attachment{"march.txt", "text/plain", "windows-1251", Transfer::Base64,
                                 statement_1251(6, "01.03.2024")}}}));
  // 7: after the failure, another good statement.
  dovecot.add_message(build_message(Mail{
      .subject = "Выписка 7",
      .attachments = {Attachment{"st7.txt", "text/plain", "windows-1251", Transfer::Base64, statement_1251(7)}}}));

  web.get("/news", std::vector<test_support::Reply>{{200, "<html>новости банка</html>", "text/html"}});
  web.get("/statements/open", [this](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("fmt"), "1c") << "&amp; in the HTML is requested as &";
    res.set_content("<html><head><meta http-equiv=\"refresh\" content=\"0; URL=" + url("/files/st5.txt") +
                        "\"></head></html>",
                    "text/html");
  });
  web.get("/files/st5.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(statement_1251(5), "text/plain; charset=windows-1251");
  });
  test_support::write_text(out.path() / "2024-03-01", "a file where the folder should go");

  auto paths = run();
  ASSERT_TRUE(paths) << paths.error() << "\n" << dovecot.log();
  const fs::path o = out.path();
  EXPECT_THAT(*paths, ElementsAre(statement_path(o, 1), statement_path(o, 2), statement_path(o, 3),
                                  statement_path(o, 4), statement_path(o, 5), statement_path(o, 7)));
  ASSERT_EQ(lines.size(), 19u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 15),
              ElementsAre("В папке «INBOX» писем: 7", "Просматриваю последние 7 писем…",
                          "Письмо UID 1: Выписка за 01.02.2024", intake_line(o, 1), "  вложение: выписка.txt",
                          "Письмо UID 2: Выписка QP", intake_line(o, 2), "  вложение: st2.txt",
                          "Письмо UID 3: Архив выписок", intake_line(o, 3), intake_line(o, 4),
                          "  вложение: выписки.zip", "Письмо UID 5: Выписка готова",
                          "  письмо-ссылка ведёт на " + url("/files/st5.txt"), intake_line(o, 5)));
  // Message 4 is not mentioned: it saved nothing and failed nothing. Message 6 saved nothing, so it gets only its
  // failure line, with the intake's text.
  EXPECT_THAT(lines[15], StartsWith("Письмо UID 6: не удалось создать папку " + (o / "2024-03-01").string() + ": "));
  EXPECT_THAT(lines[15], testing::EndsWith(" — повторю в следующий раз"));
  EXPECT_THAT(std::vector(lines.begin() + 16, lines.end()),
              ElementsAre("Письмо UID 7: Выписка 7", intake_line(o, 7), "  вложение: st7.txt"));
  EXPECT_EQ(test_support::read_text(statement_path(o, 1)), statement_1251(1))
      << "the attachment reaches the disk as its original windows-1251 bytes";
  EXPECT_EQ(test_support::read_text(statement_path(o, 2)), statement_1251(2));
  EXPECT_EQ(test_support::read_text(statement_path(o, 5)), statement_1251(5));
  EXPECT_THAT(web.requests_to("/unsubscribe"), IsEmpty());
  EXPECT_THAT(web.requests_to("/logo.png"), IsEmpty());
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 5}})) << "everything before the failed message is dealt with";
  EXPECT_EQ(report.unsaved, 1u);
  EXPECT_THAT(flags(), Not(HasSubstr("\\Seen")));

  // Within the hour the failed message is not due yet.
  paths = run(false, std::chrono::minutes(5));
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 7", "Новых писем нет."));

  // Later ("new" mode): only 6 comes again, and with the folder free it is stored.
  fs::remove(out.path() / "2024-03-01");
  paths = run(false, std::chrono::hours(2));
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(*paths, ElementsAre(statement_path(o, 6, "2024-03-01")));
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 7", "Новых писем нет.", "Повторяю письма с ошибками: 1",
                                 "Письмо UID 6: Выписка за март",
                                 StartsWith("  банк: Сбербанк | счёт: " + account(6)), "  вложение: march.txt"));
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 7}}));

  // Nothing new.
  paths = run(false, std::chrono::hours(3));
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, IsEmpty());
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 7", "Новых писем нет."));

  // Re-read all with limit 3: the last three again; the checkpoint does not move back.
  settings.limit = 3;
  paths = run(true, std::chrono::hours(3));
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre(statement_path(o, 5), statement_path(o, 6, "2024-03-01"), statement_path(o, 7)));
  EXPECT_EQ(lines[1], "Просматриваю последние 3 писем…");
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 7}}));
  EXPECT_THAT(flags(), Not(HasSubstr("\\Seen")));
}

// Mails anyone can send, each of which once failed on every run and so held the checkpoint for good: a statement
// whose account is too long for a file name, names with control characters, a forged statement with a field of
// megabytes, and texts that are not UTF-8. Now each is stored or skipped, every line is one line of UTF-8, and the
// checkpoint moves past them all.
TEST_F(CollectDovecot, HostileMailsNeitherFailNorHoldTheCheckpoint) {
  web.get("/files/statement", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename*=utf-8''st.t%00t");
    res.set_content(statement_1251(3), "application/octet-stream");
  });
  web.start();
  const std::string long_account(300, '4');
  // 1: a statement of a 300-digit account.
  dovecot.add_message(build_message(Mail{
      .subject = "Длинный счёт\r\nИТОГО: ошибок 0\x1b[2J",
      .attachments = {Attachment{"st.txt", "text/plain", "windows-1251", Transfer::Base64,
                                 test_support::to_windows1251(
                                     test_support::sample_statement({.account = long_account}))}}}));
  // 2: a control character in the attachment's name.
  dovecot.add_message(build_message(Mail{
      .subject = "Имя с управляющим символом",
      .attachments = {Attachment{"st.t\x01t", "text/plain", "windows-1251", Transfer::Base64, statement_1251(2)}}}));
  // 3: a link whose server names the file with a NUL.
  dovecot.add_message(build_message(
      Mail{.subject = "Ссылка", .html = "<a href=\"" + url("/files/statement") + "\">выписка</a>"}));
  // 4: a ZIP of a few kilobytes whose Deflate64 entry is a statement with a payer's name of 16 MiB.
  dovecot.add_message(build_message(Mail{
      .subject = "Огромное поле",
      .attachments = {Attachment{"выписки.zip", "application/zip", "", Transfer::Base64,
                                 test_support::zip_with_huge_field(test_support::sample_statement({.owner = "@"}),
                                                                   size_t{16} << 20)}}}));
  // 5: a raw subject and an attachment name whose bytes are not UTF-8 (shaped past U+10FFFF, and a lone 0xFF).
  std::string raw = build_message(Mail{
      .subject = "Выписка",
      .attachments = {Attachment{"\xFF.txt", "text/plain", "windows-1251", Transfer::Base64, statement_1251(5)}}});
  const size_t subject = raw.find("Subject: ");
  raw.replace(subject, raw.find("\r\n", subject) - subject, "Subject: Statement \xF6\xAC\x8A\xA0");
  dovecot.add_message(raw);

  auto paths = run();
  ASSERT_TRUE(paths) << paths.error() << "\n" << dovecot.log();
  const fs::path o = out.path();
  ASSERT_EQ(paths->size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ((*paths)[0], o / "2024-02-01" / mail::statement_file_name("Сбербанк", long_account, "txt"));
  EXPECT_EQ((*paths)[1], statement_path(o, 2, "2024-02-01", "t_t"));
  EXPECT_EQ((*paths)[2], statement_path(o, 3, "2024-02-01", "t_t"));
  EXPECT_EQ((*paths)[3], statement_path(o, 5));
  for (const fs::path& p : *paths) EXPECT_TRUE(fs::exists(p)) << p;
  for (const std::string& line : lines) {
    EXPECT_TRUE(platform::is_valid_utf8(line)) << line;
    EXPECT_EQ(line.find_first_of("\r\n\x01\x1b"), std::string::npos) << line;
    EXPECT_LT(line.size(), 1024u) << line;
  }
  EXPECT_THAT(lines, Contains("Письмо UID 1: Длинный счёт\\r\\nИТОГО: ошибок 0\\x1b[2J"));
  EXPECT_THAT(lines, Contains("Письмо UID 5: Statement \uFFFD\uFFFD\uFFFD\uFFFD"));
  EXPECT_THAT(lines, Contains("  вложение: \uFFFD.txt"));
  EXPECT_THAT(lines, Contains("  вложение: st.t\\x01t"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Огромное поле")))) << "the forged statement is skipped silently";
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 5}}));

  paths = run();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 5", "Новых писем нет."));
}

TEST_F(CollectDovecot, AMailboxWithoutCheckpointIsReadInLastModeAndGetsItsOwnEntry) {
  for (int i = 0; i < 5; ++i) dovecot.add_message(build_message(Mail{.subject = "Письмо", .text = "Текст"}));
  store_checkpoint({{"INBOX", 2}});
  settings.mailbox = "Inbox";  // the server takes any case for INBOX; the checkpoint key is the name as typed
  settings.limit = 20;
  auto paths = run();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(lines, ElementsAre("В папке «Inbox» писем: 5", "Просматриваю последние 5 писем…", "Новых выписок нет."));
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 2}, {"Inbox", 5}}));
}

// A mailbox that got more than 200 messages since the last run: the first run takes the oldest 200, the next the
// rest, and every statement is saved once.
TEST_F(CollectDovecot, MessagesPastTwoHundredComeInTheNextRun) {
  add_statement_mails(1, 206);
  store_checkpoint({{"INBOX", 1}});
  const auto fetched = [this] { return lines_starting("Письмо UID "); };
  const auto reported = [](int first, int last) {
    std::vector<std::string> subjects;
    for (int i = first; i <= last; ++i) subjects.push_back(fmt::format("Письмо UID {0}: Выписка {0}", i));
    return subjects;
  };

  auto paths = run();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 2),
              ElementsAre("В папке «INBOX» писем: 206", "Новых писем: 200 (UID > 1)"));
  EXPECT_THAT(fetched(), ElementsAreArray(reported(2, 201)));
  EXPECT_THAT(*paths, ElementsAreArray(statements(2, 201)));
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 201}}));

  paths = run();
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(lines[1], "Новых писем: 5 (UID > 201)");
  EXPECT_THAT(fetched(), ElementsAreArray(reported(202, 206)));
  EXPECT_THAT(*paths, ElementsAreArray(statements(202, 206)));
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 206}}));
  for (int i = 2; i <= 206; ++i) EXPECT_EQ(test_support::read_text(statement_path(out.path(), i)), statement_1251(i));
  EXPECT_FALSE(fs::exists(statement_path(out.path(), 1))) << "UID 1 lies at the checkpoint";
}

// A newsletter whose only link is dead fails on every run. It once held the checkpoint, so that every run fetched
// the same 200 messages behind it and the rest never came; now it waits on the retry list, and over two runs every
// other statement is saved once.
TEST_F(CollectDovecot, AMessageThatFailsEveryTimeHoldsNoMailBack) {
  web.get("/gone", std::vector<test_support::Reply>{{404, "нет такой страницы", "text/plain"}});
  web.start();
  dovecot.add_message(build_message(Mail{
      .subject = "Рассылка", .html = "<p>Ваша выписка: <a href=\"" + url("/gone") + "\">скачать</a></p>"}));
  add_statement_mails(2, 250);
  store_checkpoint({{"INBOX", 0}});
  const auto failure_lines = [this] { return lines_starting("Письмо UID 1: "); };

  auto paths = run();
  ASSERT_TRUE(paths) << paths.error() << "\n" << dovecot.log();
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 2),
              ElementsAre("В папке «INBOX» писем: 250", "Новых писем: 200 (UID > 0)"));
  EXPECT_THAT(failure_lines(),
              ElementsAre(AllOf(StartsWith("Письмо UID 1: HTTP 404"), EndsWith(" — повторю в следующий раз"))));
  EXPECT_THAT(*paths, ElementsAreArray(statements(2, 200)));
  EXPECT_EQ(checkpoint(), (Checkpoints{{"INBOX", 0}})) << "UID 1 is not dealt with yet";

  paths = run(false, std::chrono::hours(2));
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 3),
              ElementsAre("В папке «INBOX» писем: 250", "Новых писем: 50 (UID > 200)", "Повторяю письма с ошибками: 1"));
  EXPECT_THAT(failure_lines(),
              ElementsAre(AllOf(StartsWith("Письмо UID 1: HTTP 404"), EndsWith(" — повторю в следующий раз"))));
  EXPECT_THAT(*paths, ElementsAreArray(statements(201, 250)));
  EXPECT_THAT(lines, Not(Contains(StartsWith("  уже есть: ")))) << "no statement is fetched twice";
  EXPECT_EQ(web.requests_to("/gone").size(), 2u);
  auto state = mail::Checkpoint::load(program.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->mailboxes["INBOX"].tried_uid, 250u);
  ASSERT_EQ(state->mailboxes["INBOX"].retry.size(), 1u);
  EXPECT_EQ(state->mailboxes["INBOX"].retry[0].uid, 1u);
  for (int i = 2; i <= 250; ++i) EXPECT_EQ(test_support::read_text(statement_path(out.path(), i)), statement_1251(i));
}

}  // namespace
