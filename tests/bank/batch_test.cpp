// The direct batch download job against the fake bank over mutual TLS (see support/statement_bank.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bank/batch.h"
#include "bank/client.h"
#include "support/fast_pauses.h"
#include "support/job_log.h"
#include "support/sandbox.h"
#include "support/statement_bank.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test_support::ClientCerts;

// The fake bank's host. SetUp requires the built-in API base to be this host on port 9443, so the
// job's requests go to the fake.
const std::string kHost = test_support::BANK_TEST_HOST;
const std::string kDate = "2024-02-01";
const std::string kFirst = test_support::ZIP_FIRST;
const std::string kSecond = test_support::ZIP_SECOND;

// Starts from the default profile and replaces only title and token. The title is stored as given:
// the test with " Основной " expects the job itself to trim it to "[Основной]" in its lines.
sber::Profile profile(std::string title, std::string token) {
  sber::Profile p = sber::Profile::defaults();
  p.title = std::move(title);
  p.access_token = std::move(token);
  return p;
}

// Each test gets a fresh fake bank with its own folder, server and environment, an empty output
// folder, and pauses that return at once.
class DirectBatch : public ::testing::Test {
 protected:
  // The job takes its address from a compiled-in base, not from the settings. If that base were
  // not the fake's host and port, every test below would reach somewhere else.
  void SetUp() override { ASSERT_EQ(std::string(sber::TEST_API_BASE), "https://" + kHost + ":9443"); }

  sber::Settings settings(std::vector<sber::Profile> profiles) const {
    sber::Settings s;
    s.profiles = std::move(profiles);
    return s;
  }

  // Starts the job with the given profiles, an empty second argument, the plan, the skip flag (on
  // unless a test passes false) and the temporary output root. It collects every message as one
  // line of "Kind: text", in the order sent.
  Lines run(std::vector<sber::Profile> profiles, std::vector<app::DownloadTask> tasks, bool skip = true) {
    sber::JobReceiver rx = sber::start_direct_download(settings(std::move(profiles)), "", std::move(tasks), skip,
                                                       out.path());
    return test_support::drain(rx);
  }

  // Where a statement for the account is expected: the output root, then the kDate folder, then
  // the bank prefix, the account and ".txt". It always uses kDate, so tests on other days build
  // their paths themselves.
  std::string saved(const std::string& account) const {
    return (out.path() / kDate / ("Сбербанк_" + account + ".txt")).string();
  }

  test_support::StatementBank fake;
  test_support::TempDir out;
  test_support::FastPauses pauses;
  // These references point into fake. They must be declared after it, because members are
  // initialized in declaration order.
  const std::filesystem::path& dir = fake.dir.path();
  test_support::FakeServer& bank = fake.bank;
  test_support::ScopedEnv& env = fake.env;
};

// The summary counts are saved/skipped/failed, followed by the list of saved paths. With no tasks
// every count is 0 and the list is empty.
TEST_F(DirectBatch, AnEmptyPlanSendsOnlyTheSummary) {
  EXPECT_EQ(run({profile("A", "t")}, {}), Lines{"Finished: 0/0/0 []"});
}

// Three tasks run in plan order. The middle account is one the fake answers with HTTP 500. That
// failure ends only its own task, and the bank numbers the two successful orders 1 and 2. The
// summary reads 2 saved, 0 skipped, 1 failed.
TEST_F(DirectBatch, ReportsEveryTaskInPlanOrderAndOneSummary) {
  Lines lines = run({profile(" Основной ", "tok-1")},
                    {{kFirst, kDate, 0}, {"bad", kDate, 0}, {kSecond, kDate, 0}});
  const std::string item1 = "1/3: [Основной] " + kFirst + " за " + kDate;
  const std::string item2 = "2/3: [Основной] bad за " + kDate;
  const std::string item3 = "3/3: [Основной] " + kSecond + " за " + kDate;
  EXPECT_EQ(lines, (Lines{
                       "Progress: " + item1 + " — запрос...",
                       "Progress: запрос выписки в банке...",
                       "TaskCreated: 1",
                       "Progress: банк формирует выписку...",
                       "Progress: скачивание файла...",
                       "Progress: сохранено: Сбербанк_" + kFirst + ".txt",
                       "FileSaved: " + saved(kFirst),
                       "Progress: " + item2 + " — запрос...",
                       "Progress: запрос выписки в банке...",
                       "ItemError: " + item2 + " | /fintech/api/v1/statement/files: HTTP 500 Internal Server Error "
                       "no such account",
                       "Progress: " + item3 + " — запрос...",
                       "Progress: запрос выписки в банке...",
                       "TaskCreated: 2",
                       "Progress: банк формирует выписку...",
                       "Progress: скачивание файла...",
                       "Progress: сохранено: Сбербанк_" + kSecond + ".txt",
                       "FileSaved: " + saved(kSecond),
                       "Finished: 2/0/1 [" + saved(kFirst) + ", " + saved(kSecond) + "]",
                   }));
  // Every request, whatever its path, must carry the same client certificate common name. Only the
  // API paths carry the profile's bearer token.
  for (const auto& r : bank.requests()) {
    EXPECT_EQ(r.client_cn, "ООО Ромашка") << r.path;
    if (r.path.starts_with("/fintech/")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1") << r.path;
    }
  }
  // Every connection opened through the tunnel targets the host and port that SetUp checked.
  for (const auto& target : fake.tunnel->targets()) EXPECT_EQ(target, kHost + ":9443");
}

// Skipping looks only at whether the file exists, so one byte of "x" is enough. The task is
// reported as skipped and the bank never sees a request.
TEST_F(DirectBatch, SkipsAStatementAlreadyOnDiskWithoutARequest) {
  fs::create_directories(out.path() / kDate);
  test_support::write_text(saved(kFirst), "x");
  EXPECT_EQ(run({profile("A", "t")}, {{kFirst, kDate, 0}}),
            (Lines{"Skipped: 1/1: [A] " + kFirst + " за " + kDate + " — уже есть (Сбербанк_" + kFirst + ".txt)",
                   "Finished: 0/1/0 []"}));
  EXPECT_TRUE(bank.requests().empty());
}

// With skipping off, the existing file is replaced. Its contents then differ from the "x" written
// here.
TEST_F(DirectBatch, WithoutSkipAStatementOnDiskIsDownloadedAgain) {
  fs::create_directories(out.path() / kDate);
  test_support::write_text(saved(kFirst), "x");
  EXPECT_EQ(run({profile("A", "t")}, {{kFirst, kDate, 0}}, false).back(),
            "Finished: 1/0/0 [" + saved(kFirst) + "]");
  EXPECT_NE(test_support::read_text(saved(kFirst)), "x");
}

// What comes in place of a statement is an error of its task: not among the files, and with "skip existing" on
// the next batch asks for that day again.
TEST_F(DirectBatch, AFileWithoutAStatementIsAnErrorAndTheDayIsAskedForAgain) {
  // The first account is answered with an HTML page and the second with an empty body, so neither
  // download holds a statement.
  fake.files.set(kFirst, "<html><body>Сервис временно недоступен</body></html>");
  fake.files.set(kSecond, "");
  const std::string item1 = "1/2: [A] " + kFirst + " за " + kDate;
  const std::string item2 = "2/2: [A] " + kSecond + " за " + kDate;
  for (int batch = 1; batch <= 2; ++batch) {
    SCOPED_TRACE(batch);
    Lines lines = run({profile("A", "t")}, {{kFirst, kDate, 0}, {kSecond, kDate, 0}});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Finished: 0/0/2 []");
    EXPECT_THAT(lines, testing::Contains("ItemError: " + item1 + " | получен файл без 1C-выписки, сохранён как "
                                         "Сбербанк_" + kFirst + ".не_выписка.txt"));
    EXPECT_THAT(lines, testing::Contains("ItemError: " + item2 + " | получен пустой файл, ничего не сохранено"));
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("FileSaved: ")) << line;
  }
  EXPECT_EQ(fake.orders(), (Lines{kFirst, kSecond, kFirst, kSecond}));
  EXPECT_FALSE(fs::exists(saved(kFirst)));
  EXPECT_FALSE(fs::exists(saved(kSecond)));
}

// Index 3 points past a list of one profile. The label falls back to empty brackets, and the task
// fails with the missing-token text after its progress line.
TEST_F(DirectBatch, AProfileIndexBeyondTheListFailsWithTheTokenText) {
  const std::string item = "1/1: [] " + kFirst + " за " + kDate;
  EXPECT_EQ(run({profile("A", "t")}, {{kFirst, kDate, 3}}),
            (Lines{"Progress: " + item + " — запрос...",
                   "ItemError: " + item +
                       " | токены не заданы — вставьте access_token из ЛК Sber API или пройдите авторизацию.",
                   "Finished: 0/0/1 []"}));
}

// The CA path names a file that does not exist, so no client can be built. Each task fails with
// the read error and without a progress line, which sets this apart from the index case above.
TEST_F(DirectBatch, AClientThatCannotBeBuiltFailsEachOfItsTasks) {
  env.set("SBER_CA_CERT", (dir / "missing-ca.pem").string());
  Lines lines = run({profile("A", "t")}, {{kFirst, kDate, 0}, {kSecond, kDate, 0}});
  const std::string error = " | не удалось прочитать CA-сертификат " + (dir / "missing-ca.pem").string() +
                            ": No such file or directory";
  EXPECT_EQ(lines, (Lines{"ItemError: 1/2: [A] " + kFirst + " за " + kDate + error,
                          "ItemError: 2/2: [A] " + kSecond + " за " + kDate + error, "Finished: 0/0/2 []"}));
}

// An archive that holds statements of other accounts is no statement of the task, whatever else it holds.
TEST_F(DirectBatch, AnArchiveOfOtherAccountsStatementsIsKeptAsideWhole) {
  // The fake answers the "zip" account with an archive that holds statements for other accounts,
  // and the error names the first of them. The whole archive is kept under the not-a-statement
  // name. No file is created for either account inside it.
  Lines lines = run({profile("A", "t")}, {{"zip", kDate, 0}});
  const fs::path kept = out.path() / kDate / "Сбербанк_zip.не_выписка.zip";
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ItemError: 1/1: [A] zip за " + kDate + " | банк прислал выписку по счёту " +
                                         kFirst + " за " + kDate + " вместо zip за " + kDate +
                                         ", сохранена как Сбербанк_zip.не_выписка.zip");
  EXPECT_EQ(lines.back(), "Finished: 0/0/1 []");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(saved(kFirst)));
  EXPECT_FALSE(fs::exists(saved(kSecond)));
}

// Statements that do not tell their day are filed under the day each was asked for: three days, three folders.
TEST_F(DirectBatch, DaysWithoutTheirDateInTheStatementKeepFoldersOfTheirOwn) {
  // Clearing date_from leaves the statement without its own date. Each copy must then be filed
  // under the day it was ordered for.
  test_support::SampleStatement undated;
  undated.date_from = "";
  fake.files.set(kFirst, test_support::sample_statement(undated));
  const std::vector<std::string> days = {"2026-12-01", "2026-12-02", "2026-12-03"};
  std::vector<app::DownloadTask> plan;
  std::string files;
  for (const std::string& day : days) {
    plan.push_back({kFirst, day, 0});
    files += (files.empty() ? "" : ", ") + (out.path() / day / ("Сбербанк_" + kFirst + ".txt")).string();
  }
  EXPECT_EQ(run({profile("A", "t")}, plan).back(), "Finished: 3/0/0 [" + files + "]");
  for (const std::string& day : days) {
    EXPECT_EQ(test_support::read_text(out.path() / day / ("Сбербанк_" + kFirst + ".txt")),
              test_support::sample_statement(undated))
        << day;
  }
  // Exactly three entries, one folder per ordered day, are left in the output root.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 3);
}

// An account that is no file name as it stands would share its files with another account: its task fails before
// anything is asked of the bank, whatever the bank would answer, and the batch goes on to its summary.
TEST_F(DirectBatch, AnAccountThatIsNoFileNameFailsBeforeAnyRequest) {
  // Each account fails as a file name: a trailing slash, a parent step, a separator, a dot, a
  // space, or an empty string. Each one is rejected before any request.
  const std::vector<std::string> accounts = {"40702810000000000099/", "../x", "a/b", ".", "4070 2810", ""};
  // The same plan runs against two kinds of answer from the fake. This shows the rejection does
  // not depend on what the bank would send.
  for (const std::string answer : {"an HTML page", "a statement"}) {
    SCOPED_TRACE(answer);
    std::vector<app::DownloadTask> plan;
    Lines expected;
    for (const std::string& account : accounts) {
      test_support::SampleStatement statement;
      statement.account = account;
      fake.files.set(account, answer == "an HTML page" ? "<html><body>Ошибка</body></html>"
                                                       : test_support::sample_statement(statement));
      plan.push_back({account, kDate, 0});
      // The item number comes from the plan size after the push, so the sixth account reads "6/6".
      expected.push_back("ItemError: " + std::to_string(plan.size()) + "/6: [A] " + account + " за " + kDate +
                         " | недопустимый номер счёта: " + account);
    }
    expected.push_back("Finished: 0/0/6 []");
    EXPECT_EQ(run({profile("A", "t")}, plan), expected);
    EXPECT_TRUE(bank.requests().empty());
    // A rejected account writes nothing at all, not even a date folder.
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

// Whatever a task's steps throw fails that task alone, named in its text; the batch goes on and ends with its
// summary.
TEST(RunBatch, AnExceptionInATaskFailsThatTaskAlone) {
  test_support::TempDir out;
  const fs::path saved = out.path() / "saved.txt";
  struct Case {
    // A case without a raise is the control task: its download reports saved.
    std::function<void()> raise;  // none: the task saves a file
    std::string error;
  } cases[] = {
      {[] { throw std::out_of_range("basic_string::substr: __pos (which is 1) > this->size() (which is 0)"); },
       "непредвиденная ошибка: basic_string::substr: __pos (which is 1) > this->size() (which is 0)"},
      {[] { throw 7; }, "непредвиденная ошибка: неизвестное исключение"},
      {[] { throw std::bad_alloc(); }, "не хватает памяти"},
      {nullptr, ""},
  };
  std::vector<app::DownloadTask> plan;
  for (size_t i = 0; i < std::size(cases); ++i) plan.push_back({kFirst, kDate, i});
  const sber::BatchSteps steps{
      .refuse = {},
      .prepare = [&](const app::DownloadTask& task) -> Result<sber::TaskDownload> {
        if (task.profile_index == 0) cases[0].raise();  // before the download starts
        return sber::TaskDownload([&](const sber::DownloadProgress&) -> Result<std::vector<fs::path>> {
          // Cases 1 and 2 throw inside the download callback, after the progress line has been
          // sent.
          if (cases[task.profile_index].raise) cases[task.profile_index].raise();
          return std::vector<fs::path>{saved};
        });
      },
  };
  auto [tx, rx] = platform::channel<sber::JobMsg>();
  // The arguments are the sender, the plan, no profiles, the command-line texts, skipping off, the
  // output root and the steps. With these texts an item reads "1/4 [] …", with no colon after the
  // number.
  sber::run_batch(tx, plan, {}, sber::CLI_BATCH_TEXTS, false, out.path(), steps);
  { auto drop = std::move(tx); }
  Lines expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string item = std::to_string(i + 1) + "/4 [] " + kFirst + " за " + kDate;
    if (i > 0) expected.push_back("Progress: " + item + " — запрос...");
    // A std::exception becomes the unexpected-error text followed by its what(). A non-standard
    // throw (the int 7) becomes the unknown-exception text. std::bad_alloc has a text of its own.
    expected.push_back(cases[i].raise ? "ItemError: " + item + " | " + cases[i].error
                                      : "FileSaved: " + saved.string());
  }
  // One task saved, none skipped, three failed.
  expected.push_back("Finished: 1/0/3 [" + saved.string() + "]");
  EXPECT_EQ(test_support::drain(rx), expected);
}

TEST_F(DirectBatch, EachTaskUsesTheTokenOfItsOwnProfile) {
  // The first task uses profile 1, which has an empty title, so its label falls back to the
  // built-in client_id. Orders follow plan order, so the first order carries token-b and the
  // second token-a.
  Lines lines = run({profile("A", "token-a"), profile("", "token-b")}, {{kFirst, kDate, 1}, {kSecond, kDate, 0}});
  EXPECT_EQ(lines.front(), "Progress: 1/2: [client_id " + std::string(sber::BUILTIN_CLIENT_ID) + "] " + kFirst +
                               " за " + kDate + " — запрос...");
  EXPECT_EQ(lines.back(), "Finished: 2/0/0 [" + saved(kFirst) + ", " + saved(kSecond) + "]");
  auto orders_seen = bank.requests_to("/fintech/api/v1/statement/files");
  ASSERT_EQ(orders_seen.size(), 2u);
  EXPECT_EQ(orders_seen[0].header("Authorization"), "Bearer token-b");
  EXPECT_EQ(orders_seen[1].header("Authorization"), "Bearer token-a");
}

}  // namespace
