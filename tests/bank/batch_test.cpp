// The direct batch download job against the fake bank over mutual TLS (see support/statement_bank.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bank/batch.h"
#include "bank/client.h"
#include "support/fast_pauses.h"
#include "support/job_log.h"
#include "support/sandbox.h"
#include "support/statement_bank.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test_support::ClientCerts;

const std::string kHost = test_support::BANK_TEST_HOST;
const std::string kDate = "2024-02-01";
const std::string kFirst = test_support::ZIP_FIRST;
const std::string kSecond = test_support::ZIP_SECOND;

sber::Profile profile(std::string title, std::string token) {
  sber::Profile p = sber::Profile::defaults();
  p.title = std::move(title);
  p.access_token = std::move(token);
  return p;
}

class DirectBatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(std::string(sber::TEST_API_BASE), "https://" + kHost + ":9443"); }

  sber::Settings settings(std::vector<sber::Profile> profiles) const {
    sber::Settings s;
    s.profiles = std::move(profiles);
    return s;
  }

  Lines run(std::vector<sber::Profile> profiles, std::vector<app::DownloadTask> tasks, bool skip = true) {
    sber::JobReceiver rx = sber::start_direct_download(settings(std::move(profiles)), "", std::move(tasks), skip,
                                                       out.path());
    return test_support::drain(rx);
  }

  std::string saved(const std::string& account) const {
    return (out.path() / kDate / ("Сбербанк_" + account + ".txt")).string();
  }

  test_support::StatementBank fake;
  test_support::TempDir out;
  test_support::FastPauses pauses;
  const std::filesystem::path& dir = fake.dir.path();
  test_support::FakeServer& bank = fake.bank;
  test_support::ScopedEnv& env = fake.env;
};

TEST_F(DirectBatch, AnEmptyPlanSendsOnlyTheSummary) {
  EXPECT_EQ(run({profile("A", "t")}, {}), Lines{"Finished: 0/0/0 []"});
}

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
  for (const auto& r : bank.requests()) {
    EXPECT_EQ(r.client_cn, "ООО Ромашка") << r.path;
    if (r.path.starts_with("/fintech/")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok-1") << r.path;
    }
  }
  for (const auto& target : fake.tunnel->targets()) EXPECT_EQ(target, kHost + ":9443");
}

TEST_F(DirectBatch, SkipsAStatementAlreadyOnDiskWithoutARequest) {
  fs::create_directories(out.path() / kDate);
  test_support::write_text(saved(kFirst), "x");
  EXPECT_EQ(run({profile("A", "t")}, {{kFirst, kDate, 0}}),
            (Lines{"Skipped: 1/1: [A] " + kFirst + " за " + kDate + " — уже есть (Сбербанк_" + kFirst + ".txt)",
                   "Finished: 0/1/0 []"}));
  EXPECT_TRUE(bank.requests().empty());
}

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

TEST_F(DirectBatch, AProfileIndexBeyondTheListFailsWithTheTokenText) {
  const std::string item = "1/1: [] " + kFirst + " за " + kDate;
  EXPECT_EQ(run({profile("A", "t")}, {{kFirst, kDate, 3}}),
            (Lines{"Progress: " + item + " — запрос...",
                   "ItemError: " + item +
                       " | токены не заданы — вставьте access_token из ЛК Sber API или пройдите авторизацию.",
                   "Finished: 0/0/1 []"}));
}

TEST_F(DirectBatch, AClientThatCannotBeBuiltFailsEachOfItsTasks) {
  env.set("SBER_CA_CERT", (dir / "missing-ca.pem").string());
  Lines lines = run({profile("A", "t")}, {{kFirst, kDate, 0}, {kSecond, kDate, 0}});
  const std::string error = " | не удалось прочитать CA-сертификат " + (dir / "missing-ca.pem").string() +
                            ": No such file or directory";
  EXPECT_EQ(lines, (Lines{"ItemError: 1/2: [A] " + kFirst + " за " + kDate + error,
                          "ItemError: 2/2: [A] " + kSecond + " за " + kDate + error, "Finished: 0/0/2 []"}));
}

TEST_F(DirectBatch, AnArchiveOfTwoStatementsIsOneDownloadWithTwoFiles) {
  Lines lines = run({profile("A", "t")}, {{"zip", kDate, 0}});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "FileSaved: " + saved(kFirst));
  EXPECT_EQ(lines[lines.size() - 2], "FileSaved: " + saved(kSecond));
  EXPECT_EQ(lines.back(), "Finished: 1/0/0 [" + saved(kFirst) + ", " + saved(kSecond) + "]");
}

TEST_F(DirectBatch, EachTaskUsesTheTokenOfItsOwnProfile) {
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
