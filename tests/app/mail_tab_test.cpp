// The mail side of the window without drawing: the access check and collections against a real Dovecot, the
// messages applied by poll, the log limit and the automatic-collection status line.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/mail_tab.h"
#include "platform/channel.h"
#include "platform/file_lock.h"
#include "platform/thread.h"
#include "support/bank_mail.h"
#include "support/dovecot.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/trusted_ca.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using mail::MailMsg;

const std::string kAccount = "40702810938000012345";

// Polls the way the mail tab does on every frame until the job has ended.
void wait_until_idle(app::MailTab& tab) {
  // A two-minute limit turns a job that never ends into a failed assertion instead of a hung test.
  const auto give_up = std::chrono::steady_clock::now() + 2min;
  // A first poll before the loop applies a job that has already finished without sleeping.
  tab.poll();
  while (tab.busy && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    tab.poll();
  }
  // Inside this helper the assertion only returns from it; the caller's later checks still run.
  ASSERT_FALSE(tab.busy) << "the mail job did not end";
}

class MailTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program folder is the sandbox folder, so the saved settings, the checkpoint and the
    // statements all land there.
    tab.program_folder = dir();
    dovecot.point(tab.config);
  }

  const fs::path& dir() const { return sandbox.folder.path(); }

  test_support::SecretsSandbox sandbox;
  test_support::Dovecot dovecot;
  app::MailTab tab;
};

TEST_F(MailTabTest, TheAccessCheckSavesTheSettingsFirstThenReportsThroughItsJob) {
  // A stale error and report are set so that the checks below can see check_imap clear them when
  // it starts.
  tab.error = "прежняя ошибка";
  tab.check_result = "прежний отчёт";
  tab.check_imap();
  // The settings are read back before the job is polled even once, so they were written at start.
  EXPECT_EQ(mail::Settings::load(dir()), tab.config) << "saved before the check starts";
  EXPECT_EQ(tab.error, std::nullopt);
  EXPECT_EQ(tab.check_result, "");
  EXPECT_EQ(tab.status, "Проверяю IMAP-доступ…");
  EXPECT_TRUE(tab.busy && tab.rx.has_value());

  wait_until_idle(tab);
  EXPECT_THAT(tab.check_result, StartsWith("✔ Подключение установлено: localhost:"));
  EXPECT_EQ(tab.status, "Проверка завершена.");
  EXPECT_THAT(tab.log, ElementsAre("Подключаюсь к почтовому серверу…"));
  EXPECT_FALSE(tab.rx.has_value());
  EXPECT_EQ(tab.error, std::nullopt);

  // A refused login ends the job with its error and an empty status line.
  tab.config.password = "wrong";
  // The wrong password is saved as well before the check runs, as the load below confirms.
  tab.check_imap();
  wait_until_idle(tab);
  EXPECT_THAT(tab.error.value_or(""), StartsWith("проверка доступа не удалась: "));
  EXPECT_EQ(tab.status, "");
  EXPECT_EQ(mail::Settings::load(dir()).password, "wrong");
}

TEST_F(MailTabTest, AnAccessCheckWhoseSettingsCannotBeSavedDoesNotStart) {
  // A regular file stands where a folder would be, so any path inside it cannot be created and the
  // save fails.
  test_support::write_file(dir() / "a-file", "x");
  tab.program_folder = dir() / "a-file" / "inside";
  tab.status = "как было";
  EXPECT_FALSE(tab.save_config());
  // The error left by save_config is cleared, so the error checked next can only come from
  // check_imap.
  tab.error.reset();
  tab.check_imap();
  EXPECT_THAT(tab.error.value_or(""), StartsWith("не удалось сохранить mail_config.json: "));
  EXPECT_FALSE(tab.busy || tab.rx.has_value());
  // The status line is untouched because the check never started.
  EXPECT_EQ(tab.status, "как было");
}

TEST_F(MailTabTest, CollectionsFillTheFilesAndCountOnlyThoseThatSavedSomething) {
  dovecot.add_message(test_support::statement_mail(kAccount));
  // Leftovers from a previous run, which starting a collection clears.
  tab.files = {"старый"};
  tab.check_result = "отчёт";
  tab.start_collect(false);
  EXPECT_EQ(tab.status, "Проверяю новые письма…");
  EXPECT_TRUE(tab.busy);
  EXPECT_THAT(tab.files, IsEmpty());
  EXPECT_EQ(tab.check_result, "");
  wait_until_idle(tab);

  const fs::path saved = dir() / "выписки/2024-02-01" / ("Сбербанк_" + kAccount + ".txt");
  EXPECT_THAT(tab.files, ElementsAre(saved));
  EXPECT_TRUE(fs::exists(saved));
  // collected counts collections that saved a statement: it stays at 1 after the second, empty
  // run.
  EXPECT_EQ(tab.collected, 1u);
  EXPECT_EQ(tab.status, "Готово.");
  EXPECT_THAT(tab.log, Contains("В папке «INBOX» писем: 1"));
  EXPECT_TRUE(fs::exists(dir() / "mail_state.json")) << "the checkpoint lies in the program folder";
  EXPECT_FALSE(fs::exists(dir() / "mail_config.json")) << "a collection does not save the settings";

  // The same mailbox is collected again; with the checkpoint left by the first run there is
  // nothing new to save.
  tab.start_collect(false);
  wait_until_idle(tab);
  EXPECT_EQ(tab.status, "Новых выписок нет.");
  EXPECT_THAT(tab.files, IsEmpty());
  EXPECT_EQ(tab.collected, 1u);
  EXPECT_EQ(tab.error, std::nullopt);
}

// While another run holds the state file, a click in the window ends with the line as its error, and the automatic
// collection as a run with nothing to do.
TEST_F(MailTabTest, ACollectionThatFindsAnotherGoingIsSkipped) {
  dovecot.add_message(test_support::statement_mail(kAccount));
  // Taking the run lock here plays another run; both the outer result and the lock inside it must
  // be present.
  const auto other_run = platform::try_lock_file(mail::run_lock_file(dir()));
  ASSERT_TRUE(other_run && other_run->has_value());
  const std::string skipped(mail::RUN_SKIPPED);
  // A normal and a reread-all collection are both skipped, each ending with the skipped line as
  // its error and nothing logged.
  for (bool reread_all : {false, true}) {
    tab.start_collect(reread_all);
    wait_until_idle(tab);
    EXPECT_EQ(tab.error, skipped);
    EXPECT_EQ(tab.status, "");
  }
  EXPECT_THAT(tab.log, IsEmpty());

  tab.config.auto_enabled = true;
  const auto now = std::chrono::steady_clock::now();
  // Two calls at the same moment start one run only: the log below holds a single
  // automatic-collection line.
  tab.auto_collect(now);
  tab.auto_collect(now);
  wait_until_idle(tab);
  EXPECT_EQ(tab.error, std::nullopt);
  EXPECT_EQ(tab.status, "Новых выписок нет.");
  EXPECT_THAT(tab.log, ElementsAre(fmt::format("⏰ Автосбор: проверяю почту (интервал {} мин).", tab.config.auto_minutes),
                                   skipped));
  // The skipped run wrote neither statements nor a checkpoint.
  EXPECT_FALSE(fs::exists(dir() / "выписки"));
  EXPECT_FALSE(fs::exists(dir() / "mail_state.json"));
}

TEST_F(MailTabTest, TheOutputFolderComesFromTheSettings) {
  dovecot.add_message(test_support::statement_mail(kAccount));
  test_support::TempDir elsewhere;
  // An empty or blank setting falls back to «выписки» in the program folder, surrounding spaces
  // are trimmed and a relative path lies under the program folder, while an absolute path is used
  // as it stands.
  const struct {
    std::string output_dir;
    fs::path folder;
  } cases[] = {
      {"", dir() / "выписки"},
      {" \t", dir() / "выписки"},
      {" отчёты/банк ", dir() / "отчёты/банк"},
      {elsewhere.path().string(), elsewhere.path()},
  };
  for (const auto& c : cases) {
    tab.config.output_dir = c.output_dir;
    // Rereading all makes every case save the same message again; a plain collection would find
    // nothing new after the first case.
    tab.start_collect(true);
    EXPECT_EQ(tab.status, "Перечитываю последние письма…");
    wait_until_idle(tab);
    EXPECT_THAT(tab.files, ElementsAre(c.folder / "2024-02-01" / ("Сбербанк_" + kAccount + ".txt")))
        << c.output_dir << " " << tab.error.value_or("");
  }
}

TEST(MailJobMessages, TheMessagesOfAJobAndAWorkerThatVanished) {
  app::MailTab tab;
  // Gives the tab a fresh receiving end and the busy flag, and returns the sending end the worker
  // would hold.
  auto start = [&] {
    auto [tx, rx] = platform::channel<MailMsg>();
    tab.rx = std::move(rx);
    tab.busy = true;
    return std::move(tx);
  };
  {
    mail::MailSender job = start();
    job.send(MailMsg::Log{"строка"});
    // A collection that saved nothing ends the job with the no-new-statements status, and
    // collected stays 0.
    job.send(MailMsg::CollectOk{{}});
    tab.poll();
    EXPECT_EQ(tab.status, "Новых выписок нет.");
    EXPECT_EQ(tab.collected, 0u);
    EXPECT_FALSE(tab.busy || tab.rx.has_value());
  }
  {
    mail::MailSender job = start();
    tab.status = "работаю";
    // An error ends the job and clears the status line.
    job.send(MailMsg::Error{"нет связи"});
    tab.poll();
    EXPECT_EQ(tab.error, "нет связи");
    EXPECT_EQ(tab.status, "");
    EXPECT_FALSE(tab.busy || tab.rx.has_value());
  }
  tab.error.reset();
  {
    mail::MailSender job = start();
    tab.poll();
    EXPECT_TRUE(tab.busy && tab.rx.has_value()) << "a running job without news stays as it is";
    job.send(MailMsg::Log{"последняя"});
  }  // the worker dies
  // The sender is gone by now: the log line sent before it was destroyed is still applied, and
  // then the closed channel ends the job with the no-answer error.
  tab.poll();
  EXPECT_EQ(tab.error, "задание прервалось без ответа");
  EXPECT_FALSE(tab.busy || tab.rx.has_value());
  EXPECT_THAT(tab.log, ElementsAre("строка", "последняя"));
}

TEST(MailLog, KeepsTheNewest300Lines) {
  app::MailTab tab;
  // Exactly 300 lines fit; the 301st drops the oldest, so the front moves from "1" to "2".
  for (int i = 1; i <= 300; ++i) tab.push_log(std::to_string(i));
  EXPECT_EQ(tab.log.size(), 300u);
  EXPECT_EQ(tab.log.front(), "1");
  tab.push_log("301");
  EXPECT_EQ(tab.log.size(), 300u);
  EXPECT_EQ(tab.log.front(), "2");
  EXPECT_EQ(tab.log.back(), "301");
}

TEST(MailAutoStatus, TextsByTheSwitchAndTheTimeLeft) {
  // A fixed time point keeps every case independent of the real clock.
  const auto now = std::chrono::steady_clock::time_point(1000h);
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  const struct {
    bool enabled;
    std::optional<std::chrono::milliseconds> left;
    std::uint32_t minutes;
    std::string text;
  } cases[] = {
      {false, ms(90'500), 60, "⏸ Автосбор выключен (включается в «⚙ Настройки»)."},
      {true, std::nullopt, 60, "⏰ Автосбор запустится при следующем обновлении окна."},
      {true, ms(90'500), 60, "⏰ Следующий автосбор через ~2 мин (интервал 60 мин)."},
      {true, ms(60'900), 60, "⏰ Следующий автосбор через ~1 мин (интервал 60 мин)."},
      {true, ms(400), 60, "⏰ Следующий автосбор через ~0 мин (интервал 60 мин)."},
      {true, ms(120'000), 0, "⏰ Следующий автосбор через ~2 мин (интервал 0 мин)."},
      {true, ms(0), 60, "⏰ Автосбор: проверяю почту…"},
      {true, ms(-5'000), 60, "⏰ Автосбор: проверяю почту…"},
  };
  // Time left is rounded to the nearest minute, so 90.5 s shows ~2, 60.9 s ~1 and 0.4 s ~0. The
  // switch being off wins over any time left, an unset next time waits for the next window update,
  // zero or less shows the check as under way, and the interval is printed as stored, even 0.
  for (const auto& c : cases) {
    app::MailTab tab;
    tab.config.auto_enabled = c.enabled;
    tab.config.auto_minutes = c.minutes;
    // Cases without time left leave next_auto unset.
    if (c.left) tab.next_auto = now + *c.left;
    EXPECT_EQ(tab.auto_status_text(now), c.text);
  }

  app::MailTab tab;
  // With no argument the text is taken against platform::now(); one hour ahead with the default
  // interval shows ~60 minutes.
  tab.next_auto = platform::now() + 1h;
  EXPECT_EQ(tab.auto_status_text(), "⏰ Следующий автосбор через ~60 мин (интервал 60 мин).");
}

}  // namespace
