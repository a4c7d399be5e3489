// The access check, the two mail jobs and the command-line mail switches against a real Dovecot; and how the jobs
// and the switches end when their work runs out of memory.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/check.h"
#include "mail/jobs.h"
#include "support/bank_mail.h"
#include "store/dates.h"
#include "support/dovecot.h"
#include "support/fake_server.h"
#include "support/held_link.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/trusted_ca.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using mail::MailMsg;
using test_support::Attachment;
using test_support::build_message;
using test_support::Mail;
using test_support::Transfer;

// The server's refusal of a wrong password, exactly as the jobs and switches pass it on; tests
// compare whole error texts against it, and the password test uses it to prove that the failing
// runs were really seen.
const std::string REFUSED = "A0001 NO [AUTHENTICATIONFAILED] Authentication failed.";

// Every message of a job until its channel ends, as readable lines.
std::vector<std::string> drain(mail::MailReceiver rx) {
  // Lines are kept in arrival order, so ElementsAre checks both the kinds of message a job sends
  // and their order.
  std::vector<std::string> seen;
  // recv yields an empty optional once the channel has ended, which ends the loop; the call blocks
  // until the job is done, so draining a spawned job also waits for it.
  while (std::optional<MailMsg> msg = rx.recv()) {
    // At most one of these four branches matches a message; a kind not listed here adds no line at
    // all.
    if (auto* m = msg->get_if<MailMsg::Log>()) seen.push_back("Log: " + m->line);
    if (auto* m = msg->get_if<MailMsg::CheckOk>()) seen.push_back("CheckOk: " + m->report);
    if (auto* m = msg->get_if<MailMsg::Error>()) seen.push_back("Error: " + m->text);
    if (auto* m = msg->get_if<MailMsg::CollectOk>()) {
      std::string paths;
      // Each path gets a leading space, so a run that saved nothing shows as the bare "CollectOk:"
      // that several tests expect.
      for (const auto& p : m->paths) paths += " " + p.string();
      seen.push_back("CollectOk:" + paths);
    }
  }
  return seen;
}

// Each test gets its own server and its own settings, so messages added in one test never reach
// another.
class MailJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fills settings with the server's address and credentials; tests that change
    // settings.password or settings.mailbox do it after this, on top of these values.
    dovecot.point(settings);
  }

  std::string head() const {
    // The two opening lines of every successful check: a TLS connection to localhost on the
    // server's own port, then a login as its user. The refusal tests never reach the second line.
    return fmt::format("✔ Подключение установлено: localhost:{} (TLS)\n✔ Вход выполнен: {}\n", dovecot.port(),
                       dovecot.user());
  }

  test_support::Dovecot dovecot;
  mail::Settings settings;
};

TEST_F(MailJobs, TheAccessCheckReportsFoldersCountAndTheNewestFiveHeaders) {
  // Seven INBOX messages; the report lists only the newest five by sequence number, [7] down to
  // [3], so this first one and [2] are left out.
  dovecot.add_message(build_message(Mail{.from = "Т-Банк <statements@tbank.ru>", .subject = "Первое",
                                         .date = "Mon, 05 Feb 2024 09:30:00 +0000", .text = "1"}));
  for (int i = 2; i <= 5; ++i) {
    // Dates keep their own offset in the report: "Tue, 05 Feb 2024 23:15:05 +0300" becomes
    // 2024-02-05T23:15:05+03:00, and the -0430 message below becomes -04:30.
    dovecot.add_message(build_message(Mail{.from = fmt::format("Банк <bank{}@example.com>", i),
                                           .subject = fmt::format("Письмо {}", i),
                                           .date = fmt::format("Tue, 0{} Feb 2024 23:15:0{} +0300", i, i),
                                           .text = "x"}));
  }
  // With no subject the report prints its placeholder "(без темы)" in place of the subject.
  dovecot.add_message(build_message(Mail{.from = "Сбер <noreply@sberbank.ru>", .subject = std::nullopt,
                                         .date = "Wed, 31 Jan 2024 01:02:03 -0430", .text = "x"}));
  // An empty date and a sender with no address: the date field stays empty and the sender prints
  // as a dash, hence "[7]  — —".
  dovecot.add_message(build_message(Mail{.from = "undisclosed-recipients:;", .subject = "Без даты", .date = "",
                                         .text = "x"}));
  // The second folder makes the server-wide folder count 2 here against 1 in the tests that add
  // none.
  dovecot.add_message("Subject: old\r\n\r\nx", "Archive", true);

  auto report = mail::imap_check(settings);
  // On failure the server's own log is printed too, which helps tell a login problem from a
  // parsing one.
  ASSERT_TRUE(report) << report.error() << dovecot.log();
  EXPECT_EQ(*report, head() +
                         "✔ Папок на сервере: 2\n"
                         "✔ Папка «INBOX»: писем 7\n"
                         "Последние письма:\n"
                         "  • [7]  — — Без даты\n"
                         "  • [6] 2024-01-31T01:02:03-04:30 noreply@sberbank.ru — (без темы)\n"
                         "  • [5] 2024-02-05T23:15:05+03:00 bank5@example.com — Письмо 5\n"
                         "  • [4] 2024-02-04T23:15:04+03:00 bank4@example.com — Письмо 4\n"
                         "  • [3] 2024-02-03T23:15:03+03:00 bank3@example.com — Письмо 3\n");

  // Only the mailbox setting changes which folder is counted and listed; the folder count still
  // covers the whole server.
  settings.mailbox = "Archive";
  report = mail::imap_check(settings);
  ASSERT_TRUE(report) << report.error();
  EXPECT_THAT(*report, HasSubstr("✔ Папка «Archive»: писем 1\nПоследние письма:\n  • [1]  — — old\n"));
}

TEST_F(MailJobs, AnEmptyMailboxHasNoHeaderList) {
  auto report = mail::imap_check(settings);
  ASSERT_TRUE(report) << report.error();
  // An empty folder gets no "Последние письма:" heading at all, not an empty list under it.
  EXPECT_EQ(*report, head() + "✔ Папок на сервере: 1\n✔ Папка «INBOX»: писем 0\n");
}

TEST_F(MailJobs, TheCheckJobSendsOneLogLineThenItsReport) {
  dovecot.add_message(build_message(Mail{.subject = "Одно", .date = "Thu, 01 Feb 2024 10:00:00 +0000", .text = "x"}));
  // The job sends its log line before connecting, so a listener sees progress even if the
  // connection hangs; a +0000 date is shown with Z.
  EXPECT_THAT(drain(mail::spawn_imap_check(settings)),
              ElementsAre("Log: Подключаюсь к почтовому серверу…",
                          "CheckOk: " + head() +
                              "✔ Папок на сервере: 1\n✔ Папка «INBOX»: писем 1\nПоследние письма:\n"
                              "  • [1] 2024-02-01T10:00:00Z noreply@sberbank.ru — Одно\n"));
}

TEST_F(MailJobs, ARefusedLoginFailsBothJobs) {
  settings.password = "wrong";
  // The check job wraps the server's refusal in its own prefix.
  EXPECT_THAT(drain(mail::spawn_imap_check(settings)),
              ElementsAre("Log: Подключаюсь к почтовому серверу…", "Error: проверка доступа не удалась: " + REFUSED));
  test_support::TempDir out;
  // The collect job sends no log line before a refused login and passes the refusal with no prefix
  // of its own.
  EXPECT_THAT(drain(mail::spawn_collect(settings, out.path(), false, out.path())), ElementsAre("Error: " + REFUSED));
}

TEST_F(MailJobs, TheCollectJobForwardsEveryLineThenThePaths) {
  // An empty mailbox: the run writes no checkpoint.
  test_support::TempDir out;
  // Both progress lines reach the channel as Log messages before the final CollectOk.
  EXPECT_THAT(drain(mail::spawn_collect(settings, out.path(), true, out.path())),
              ElementsAre("Log: В папке «INBOX» писем: 0", "Log: Новых писем нет.", "CollectOk:"));
}

TEST_F(MailJobs, AJobRunsToItsEndWhenNobodyListens) {
  // The thread bodies on this thread, with the receiving end already gone: every send is dropped quietly. (The
  // collection sees an empty mailbox, so it writes no checkpoint.)
  const auto orphan = [] {
    // The receiver is destroyed in the inner scope before the sender is returned, so the worker
    // gets a channel whose other end is already closed.
    auto [tx, rx] = platform::channel<MailMsg>();
    { auto gone = std::move(rx); }
    return std::move(tx);
  };
  test_support::TempDir out;
  // The test only needs both workers to return normally; an exception or a hang on a closed
  // channel would fail it.
  mail::collect_worker(settings, out.path(), false, out.path(), orphan());
  dovecot.add_message(build_message(Mail{.subject = "Одно", .text = "x"}));
  mail::imap_check_worker(settings, orphan());
}

// The line a collection gives when another run holds the program folder's lock, copied into a
// string so it can be joined with other text.
const std::string SKIPPED(mail::RUN_SKIPPED);

// The same bytes are both served behind the held link and attached to messages, so each path
// yields one saved statement.
std::string statement() { return test_support::to_windows1251(test_support::sample_statement()); }

// A message whose statement lies behind the held link: a run that reads it stays inside its work, holding the lock,
// until the link is let go.
void add_held_message(test_support::Dovecot& dovecot, const test_support::HeldLink& link) {
  // Only an HTML body with a link: to reach the statement the run has to fetch the URL, which is
  // where the held link stops it and where link.requests counts each fetch.
  dovecot.add_message(build_message(
      Mail{.subject = "Выписка по ссылке", .html = fmt::format("<a href=\"{}\">выписка</a>", link.url())}));
}

TEST_F(MailJobs, ASecondRunInTheSameProcessIsSkippedWhileTheFirstGoes) {
  test_support::TempDir program;  // holds mail_state.json
  test_support::TempDir out;
  Result<mail::CollectReport> first;
  test_support::HeldLink link(statement());
  add_held_message(dovecot, link);
  // first is written by the background run and read only after link.finish below.
  link.start([&] { first = mail::collect(settings, out.path(), false, [](std::string) {}, program.path()); });
  // Until this returns the first run might not hold the lock yet, and the second run would not be
  // skipped.
  ASSERT_TRUE(link.wait_until_held());

  std::vector<std::string> lines;
  // Same program folder, so the same lock: the skip is decided before anything is fetched, which
  // is why no line reaches the sink.
  const auto second =
      mail::collect(settings, out.path(), true, [&](std::string line) { lines.push_back(line); }, program.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->skipped);
  EXPECT_THAT(lines, IsEmpty());
  // The window's automatic collection ends as a run with nothing to do, a click with the line as its error.
  const auto job = [&](mail::WhenBusy when_busy) {
    auto [tx, rx] = platform::channel<MailMsg>();
    // The plain worker call cannot choose how a busy folder ends; this overload takes the real
    // mail work and a WhenBusy choice explicitly.
    mail::collect_worker(settings, out.path(), false, program.path(), std::move(tx), mail::mail_work(), when_busy);
    return drain(std::move(rx));
  };
  // NothingToDo sends the skip line as a log line and then an empty success.
  EXPECT_THAT(job(mail::WhenBusy::NothingToDo), ElementsAre("Log: " + SKIPPED, "CollectOk:"));
  // Fail sends the same line as the job's error, with no success after it.
  EXPECT_THAT(job(mail::WhenBusy::Fail), ElementsAre("Error: " + SKIPPED));
  EXPECT_FALSE(fs::exists(program / "mail_state.json")) << "nothing was saved while the first run went on";

  // Releasing the link lets the first run fetch, save and write its state; its file count, single
  // request and state file are checked only after this.
  link.finish();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->skipped);
  EXPECT_EQ(first->paths.size(), 1u);
  EXPECT_EQ(link.requests(), 1u) << "only the first run fetched the message";
  EXPECT_TRUE(fs::exists(program / "mail_state.json"));
}

// Ends a process started by the test, whatever the test's outcome.
struct StartedProgram {
  // -1 means no process was started; posix_spawnp writes the child's id here.
  pid_t pid = -1;
  ~StartedProgram() {
    // kill with 0 or a negative pid would signal a whole process group or every process the test
    // may reach, so only a real child id gets through.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(MailJobs, AProgramStartedDuringARunDoesNotHoldTheLockAfterIt) {
  test_support::TempDir program;
  test_support::TempDir out;
  Result<mail::CollectReport> first;
  StartedProgram opener;
  test_support::HeldLink link(statement());
  add_held_message(dovecot, link);
  link.start([&] { first = mail::collect(settings, out.path(), false, [](std::string) {}, program.path()); });
  ASSERT_TRUE(link.wait_until_held());
  // As the window starts the file manager or the browser: a program that outlives the run.
  char name[] = "sleep";
  char seconds[] = "600";
  char* const argv[] = {name, seconds, nullptr};
  // posix_spawnp looks up "sleep" on PATH; argv needs writable char arrays, hence the local
  // copies. The child gets every descriptor of this process that is not marked close-on-exec, so a
  // lock descriptor it inherited would keep the lock alive after the run.
  ASSERT_EQ(::posix_spawnp(&opener.pid, name, nullptr, nullptr, argv, ::environ), 0);
  // The run ends while sleep is still alive for another ten minutes, and StartedProgram kills it
  // when the test ends.
  link.finish();
  ASSERT_TRUE(first) << first.error();

  std::vector<std::string> lines;
  const auto next =
      mail::collect(settings, out.path(), false, [&](std::string line) { lines.push_back(line); }, program.path());
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(next->skipped);
  // Not skipped, and since the first run already saved the only message and recorded it, this run
  // finds nothing new.
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 1", "Новых писем нет."));
}

// Sixty FETCH replies of 64 MiB each once ended the program with std::bad_alloc: running out of memory anywhere in a
// mail job's work ends that job (or that switch) with its error, and the program goes on.
TEST(MailJobEnd, RunningOutOfMemoryBecomesTheJobsError) {
  const mail::MailWork starving{
      .check = [](const mail::Settings&) -> Result<std::string> { throw std::bad_alloc(); },
      .collect = [](const mail::Settings&, const fs::path&, bool, const LineSink& sink,
                    const fs::path&) -> Result<mail::CollectReport> {
        sink("В папке «INBOX» писем: 60");
        throw std::bad_alloc();
      },
  };
  // Serves as program folder both for the collect worker and for run_cli, so the final check
  // covers the state file of every run.
  test_support::TempDir folder;
  {
    auto [tx, rx] = platform::channel<MailMsg>();
    mail::imap_check_worker(mail::Settings{}, std::move(tx), starving);
    // The check job gives its usual prefix and then its text for running out of memory.
    EXPECT_THAT(drain(std::move(rx)), ElementsAre("Log: Подключаюсь к почтовому серверу…",
                                                  "Error: проверка доступа не удалась: не хватает памяти"));
  }
  {
    auto [tx, rx] = platform::channel<MailMsg>();
    mail::collect_worker(mail::Settings{}, folder / "out", false, folder.path(), std::move(tx), starving);
    // The line sent before the throw still arrives, ahead of the error; the error itself gets no
    // prefix.
    EXPECT_THAT(drain(std::move(rx)), ElementsAre("Log: В папке «INBOX» писем: 60", "Error: не хватает памяти"));
  }
  for (mail::MailSwitch mail_switch :
       {mail::MailSwitch::Probe, mail::MailSwitch::Collect, mail::MailSwitch::CollectAll}) {
    // Every switch, Probe included, turns the exception into the same error text instead of
    // letting it escape.
    const Result<std::vector<std::string>> done = mail::run_cli(mail_switch, folder.path(), starving);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "не хватает памяти");
  }
  EXPECT_FALSE(fs::exists(folder / "mail_state.json"));
}

// The switches, run as the program itself from a program folder of its own.
class MailSwitches : public MailJobs {
 protected:
  void write_config(std::string_view password, std::string_view output_dir) {
    // The doubled braces are fmt's escape for literal JSON braces; the values go in unescaped, so
    // tests pass plain strings only. The output folder text is written as given, so "  out  "
    // tests trimming.
    program.write("mail_config.json", fmt::format(R"({{"host": "localhost", "port": {}, "user": "{}",
                                                      "password": "{}", "output_dir": "{}"}})",
                                                  dovecot.port(), dovecot.user(), password, output_dir));
  }

  test_support::ProcessResult run(const std::string& mail_switch) {
    test_support::RunOptions options;
    // These variables steer OpenSSL's certificate lookup in the child to the test CA, so it
    // accepts the test server's certificate.
    options.env = {{"SSL_CERT_FILE", test_support::trusted_test_ca_file().string()},
                   {"SSL_CERT_DIR", test_support::trusted_test_ca_file().parent_path().string()}};
    // Each call starts the program anew with one switch; nothing carries over between runs except
    // the files in the program folder.
    return program.run({mail_switch}, options);
  }

  test_support::ProgramFolder program;
};

TEST_F(MailSwitches, ProbePrintsTheReportAndAnEmptyLine) {
  write_config(dovecot.password(), "");
  const auto result = run("--mail-probe");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The probe prints the same report as the access check, followed by an empty line, so stdout
  // ends in two newlines.
  EXPECT_EQ(result.out, head() + "✔ Папок на сервере: 1\n✔ Папка «INBOX»: писем 0\n\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(MailSwitches, ARefusedLoginIsAnErrorOnStandardError) {
  write_config("wrong", "");
  const auto result = run("--mail-probe");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // Unlike the check job, the switch adds only its "ошибка: " prefix to the server's refusal, and
  // writes nothing to stdout.
  EXPECT_EQ(result.err, "ошибка: " + REFUSED + "\n");
}

TEST_F(MailSwitches, CollectPrintsTheFolderTheRunAndTheFiles) {
  // One attached statement yields one saved file, placed under a folder named for the statement's
  // date and named after its bank and account.
  dovecot.add_message(build_message(Mail{
      .subject = "Выписка",
      .attachments = {Attachment{"st.txt", "text/plain", "windows-1251", Transfer::Base64,
                                 test_support::to_windows1251(test_support::sample_statement())}}}));
  write_config(dovecot.password(), "  out  ");
  const fs::path out = program.dir() / "out";
  const fs::path saved = out / "2024-02-01" / "Сбербанк_40702810938000012345.txt";

  auto result = run("--mail-collect");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto lines = test_support::split_lines(result.out);
  // Nine lines: the folder, the count, the scan, the message, its bank and account line, its
  // attachment, an empty line, the total and the saved path.
  ASSERT_EQ(lines.size(), 9u) << result.out;
  EXPECT_EQ(lines[0], "Папка выписок: " + out.string());
  EXPECT_EQ(lines[1], "В папке «INBOX» писем: 1");
  EXPECT_EQ(lines[2], "Просматриваю последние 1 писем…");
  EXPECT_EQ(lines[3], "Письмо UID 1: Выписка");
  EXPECT_THAT(lines[4], StartsWith("  банк: Сбербанк | счёт: 40702810938000012345 | "));
  EXPECT_EQ(lines[5], "  вложение: st.txt");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "Готово, файлов: 1");
  EXPECT_EQ(lines[8], "  " + saved.string());
  EXPECT_TRUE(fs::exists(saved));
  // The state now records UID 1 as done for INBOX, which the next plain collect relies on to find
  // nothing new.
  EXPECT_THAT(program.read("mail_state.json"), HasSubstr("\"INBOX\": 1"));

  // New mode: nothing new. Re-read all: the message again.
  result = run("--mail-collect");
  EXPECT_EQ(result.out, "Папка выписок: " + out.string() +
                            "\nВ папке «INBOX» писем: 1\nНовых писем нет.\n\nГотово, файлов: 0\n");
  // The all mode looks at the message again, reports the file as already present and still counts
  // and lists it in the total.
  result = run("--mail-collect-all");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Просматриваю последние 1 писем…\nПисьмо UID 1: Выписка\n  уже есть: "));
  EXPECT_THAT(result.out, testing::EndsWith("Готово, файлов: 1\n  " + saved.string() + "\n"));
}

// A scheduled collection tells from its exit code whether the user must act: a message given up, a statement that
// could not be written, progress that could not be saved. A message that only waits for another try is no such
// thing.
TEST_F(MailSwitches, CollectEndsWithOneWhenTheUserMustAct) {
  test_support::FakeServer web;
  // Atomic because the handler runs on the fake server's thread while the test thread sets it
  // between runs.
  std::atomic<bool> swap_state = false;
  web.get("/gone", [&](const httplib::Request&, httplib::Response& res) {
    // The swap happens during the run's fetch of this link, after the program has read its state,
    // so only the final save fails.
    if (swap_state) {
      // The program folder stops taking the state file while the run goes on.
      fs::remove(program.dir() / "mail_state.json");
      fs::create_directory(program.dir() / "mail_state.json");
    }
    res.status = 404;
    res.set_content("нет такой страницы", "text/plain");
  });
  web.start();
  dovecot.add_message(build_message(Mail{
      .subject = "Рассылка",
      .html = fmt::format("<a href=\"http://127.0.0.1:{}/gone\">выписка</a>", web.port())}));
  write_config(dovecot.password(), "out");

  // The dead link's message waits for another try: the run still succeeds.
  auto result = run("--mail-collect");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The dead link is reported with its status and marked for another try, yet the exit code stays
  // 0.
  EXPECT_THAT(result.out, HasSubstr("Письмо UID 1: HTTP 404"));
  EXPECT_THAT(result.out, HasSubstr(" — повторю в следующий раз\n"));

  // On its seventh date it is given up; a statement meets a file where the output folder should be; and the state
  // file cannot be written at the end.
  dovecot.add_message(build_message(Mail{
      .subject = "Выписка",
      .attachments = {Attachment{"st.txt", "text/plain", "windows-1251", Transfer::Base64,
                                 test_support::to_windows1251(test_support::sample_statement())}}}));
  // 48 hours back keeps the last try on an earlier calendar date than this run's at any time of
  // day, so this run is a new date; flooring to seconds leaves a whole-second time.
  const std::string two_days_ago = sber::utc_time_text(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(48));
  // Six dates so far for UID 1: this run's failure makes seven, which gives the message up.
  program.write("mail_state.json",
                fmt::format(R"({{"tried_uid": {{"INBOX": 1}}, "retry": {{"INBOX": [{{"uid": 1, "since": "{0}",
                               "last": "{0}", "days": 6}}]}}}})",
                            two_days_ago));
  // A plain file named out blocks creating the output folder, so the attached statement of UID 2
  // cannot be written.
  program.write("out", "a file where the output folder should be");
  swap_state = true;
  result = run("--mail-collect");
  EXPECT_EQ(result.exit_code, 1);
  // Three reasons for the user to act, one stderr line each, give exit code 1.
  EXPECT_EQ(result.err,
            "ошибка: писем без повтора: 1\n"
            "ошибка: не удалось сохранить выписки: 1 писем\n"
            "ошибка: не удалось сохранить прогресс\n");
  // The give-up line names the date of the first failure, the first ten characters of the stored
  // time, and the count of dates.
  EXPECT_THAT(result.out, HasSubstr(" — больше не повторяю: ошибка с " + two_days_ago.substr(0, 10) + ", дней: 7\n"));
  EXPECT_THAT(result.out, HasSubstr("Письмо UID 2: не удалось создать папку "));
  EXPECT_THAT(result.out, HasSubstr("Не удалось сохранить прогресс: не удалось сохранить mail_state.json: "));
  EXPECT_THAT(result.out, testing::EndsWith("\nГотово, файлов: 0\n"));
}

// A state file that cannot be read ends the run before anything is fetched, and is left for the user to mend.
TEST_F(MailSwitches, AnUnreadableStateFileEndsTheCollection) {
  dovecot.add_message(build_message(Mail{.subject = "Письмо", .text = "x"}));
  write_config(dovecot.password(), "");
  // A string where a number belongs: the error names the path to the bad value, and the run stops
  // before any fetch.
  program.write("mail_state.json", R"({"last_uid": {"INBOX": "много"}})");
  const auto result = run("--mail-collect");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, StartsWith("ошибка: не удалось прочитать mail_state.json: \"last_uid\": \"INBOX\": "));
  // The bad file is left byte for byte as it was, not reset.
  EXPECT_EQ(program.read("mail_state.json"), R"({"last_uid": {"INBOX": "много"}})");
}

// Two scheduled runs on one program folder at once: only one of them fetches the messages. The access check goes on
// meanwhile.
TEST_F(MailSwitches, WhileOneRunGoesAnotherOnTheSameFolderIsSkipped) {
  test_support::ProcessResult first;
  test_support::HeldLink link(statement());
  add_held_message(dovecot, link);
  write_config(dovecot.password(), "out");
  const std::string folder_line = "Папка выписок: " + (program.dir() / "out").string() + "\n";
  // The first run is a separate process holding the folder's lock while it waits on the link.
  link.start([&] { first = run("--mail-collect"); });
  ASSERT_TRUE(link.wait_until_held());

  const auto second = run("--mail-collect");
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // Plain collect treats a busy folder as nothing to do: exit 0 and an empty total.
  EXPECT_EQ(second.out, folder_line + SKIPPED + "\n\nГотово, файлов: 0\n");
  EXPECT_EQ(second.err, "");
  const auto again = run("--mail-collect-all");
  // The all mode treats a busy folder as a failure and prints the skip line as its error.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, folder_line);
  EXPECT_EQ(again.err, "ошибка: " + SKIPPED + "\n");
  // The probe takes no lock, so it succeeds while the collection holds one.
  const auto probe = run("--mail-probe");
  EXPECT_EQ(probe.exit_code, 0) << probe.err;

  link.finish();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("\nПисьмо UID 1: Выписка по ссылке\n"));
  EXPECT_THAT(first.out, HasSubstr("\nГотово, файлов: 1\n"));
  // Only the first process fetched the link.
  EXPECT_EQ(link.requests(), 1u);
}

// A lock file that cannot be opened ends the run before anything is fetched, and says why.
TEST_F(MailSwitches, ALockFileThatCannotBeOpenedEndsTheCollectionFirst) {
  dovecot.add_message(build_message(
      Mail{.subject = "Выписка", .attachments = {Attachment{"st.txt", "text/plain", "windows-1251",
                                                            Transfer::Base64, statement()}}}));
  write_config(dovecot.password(), "out");
  const fs::path lock = program.dir() / "mail_state.json.lock";
  // A directory at the lock path makes opening it fail with "Is a directory".
  fs::create_directory(lock);
  for (const char* mail_switch : {"--mail-collect", "--mail-collect-all"}) {
    const auto result = run(mail_switch);
    EXPECT_EQ(result.exit_code, 1) << mail_switch;
    // Only the folder line is printed before the lock is tried; the error comes before any fetch.
    EXPECT_EQ(result.out, "Папка выписок: " + (program.dir() / "out").string() + "\n") << mail_switch;
    EXPECT_EQ(result.err, "ошибка: не удалось открыть файл блокировки " + lock.string() + ": Is a directory\n");
  }
  // Neither the output folder nor a state file appears, so nothing was fetched or saved.
  EXPECT_FALSE(fs::exists(program.dir() / "out"));
  EXPECT_FALSE(fs::exists(program.dir() / "mail_state.json"));
}

TEST_F(MailSwitches, CollectWithoutOutputFolderUsesTheStatementsFolderOfTheProgram) {
  write_config(dovecot.password(), "");
  const auto result = run("--mail-collect");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // An empty output folder setting falls back to "выписки" inside the program folder.
  EXPECT_THAT(result.out, StartsWith("Папка выписок: " + (program.dir() / "выписки").string() + "\n"));
}

TEST_F(MailSwitches, TheMailPasswordNeverReachesOutputLogsOrErrorTexts) {
  const std::string wrong = "Пароль-не-тот-7Q";
  // Collects everything the runs produce so that one search covers it all.
  std::string seen;  // every output, error text, log file and job message below

  settings.password = wrong;
  // The failing runs go through both jobs in this process and, below, both switches as separate
  // processes.
  for (const std::string& line : drain(mail::spawn_imap_check(settings))) seen += line + "\n";
  test_support::TempDir out;
  for (const std::string& line : drain(mail::spawn_collect(settings, out.path(), false, out.path()))) {
    seen += line + "\n";
  }

  write_config(wrong, "");
  for (const char* mail_switch : {"--mail-probe", "--mail-collect"}) {
    const auto result = run(mail_switch);
    EXPECT_EQ(result.exit_code, 1) << mail_switch;
    seen += result.out + result.err;
  }
  dovecot.add_message(build_message(Mail{.subject = "Письмо", .text = "x"}));
  write_config(dovecot.password(), "");
  // The successful runs cover every switch with the right password, whose text must stay hidden as
  // well.
  for (const char* mail_switch : {"--mail-probe", "--mail-collect", "--mail-collect-all"}) {
    const auto result = run(mail_switch);
    EXPECT_EQ(result.exit_code, 0) << mail_switch << ": " << result.err;
    seen += result.out + result.err;
  }
  // Every regular file under logs is read, whatever its name or depth.
  for (const auto& entry : fs::recursive_directory_iterator(program.dir() / "logs")) {
    if (entry.is_regular_file()) seen += program.read(fs::relative(entry.path(), program.dir()));
  }

  ASSERT_THAT(seen, HasSubstr(REFUSED)) << "the failing runs must have been seen";
  EXPECT_EQ(seen.find(wrong), std::string::npos) << seen;
  // The right password is searched for too, since the successful runs use it.
  EXPECT_EQ(seen.find(dovecot.password()), std::string::npos) << seen;
}

}  // namespace
