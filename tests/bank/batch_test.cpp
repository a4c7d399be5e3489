// The direct batch download job. The job builds its bank clients from the settings, so its requests go to the
// bank's own test host; a loopback CONNECT tunnel (https_proxy) takes them to the fake bank, which holds a
// certificate for that host name and requires the client certificate: mutual TLS end to end.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "bank/batch.h"
#include "bank/client.h"
#include "support/certs.h"
#include "support/fake_server.h"
#include "support/fast_pauses.h"
#include "support/job_log.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/tunnel_proxy.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testing_support::ClientCerts;

const std::string kHost = "iftfintech.testsbi.sberbank.ru";
const std::string kDate = "2024-02-01";
const std::string kFirst = "40702810938000012345";
const std::string kSecond = "40702810938000099999";

sber::Profile profile(std::string title, std::string token) {
  sber::Profile p = sber::Profile::defaults();
  p.title = std::move(title);
  p.access_token = std::move(token);
  return p;
}

class DirectBatch : public ::testing::Test {
 protected:
  DirectBatch()
      : client_cert(ca.issue_client("ООО Ромашка")), bank(ca.issue_server({kHost}), ca, ClientCerts::Required) {}

  void SetUp() override {
    ASSERT_EQ(std::string(sber::TEST_API_BASE), "https://" + kHost + ":9443");
    testing_support::write_file(dir / "client.p12", client_cert.pkcs12("pw"));
    testing_support::write_file(dir / "ca.pem", ca.cert_pem());
    serve_statements();
    bank.start();
    tunnel = std::make_unique<test_support::TunnelProxy>(bank.port());
    env.set("SBER_CERT_PATH", (dir / "client.p12").string())
        .set("SBER_CERT_PASSWORD", "pw")
        .set("SBER_CA_CERT", (dir / "ca.pem").string())
        .set("SBER_CA_DIR", (dir / "no-ca-folder").string())
        .set("SSL_CERT_FILE", (dir / "no-system-roots.pem").string())
        .set("SSL_CERT_DIR", (dir / "no-system-roots").string())
        .set("https_proxy", tunnel->url())
        .unset("HTTPS_PROXY")
        .unset("no_proxy")
        .unset("NO_PROXY");
  }

  // Every order is taken under a number of its own and its file is ready at the first poll: a statement of the
  // ordered account, or for the account "zip" an archive of two statements. The account "bad" is refused.
  void serve_statements() {
    bank.get("/fintech/api/v1/statement/files", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string account = req.get_param_value("accountNumber");
      if (account == "bad") {
        res.status = 500;
        res.set_content("no such account", "text/plain");
        return;
      }
      std::lock_guard lock(mutex);
      orders.push_back(account);
      res.set_content(std::to_string(orders.size()), "application/json");
    });
    bank.get(R"(/fintech/api/v1/statement/tasks-for-download/(\d+))",
             [](const httplib::Request& req, httplib::Response& res) {
               res.set_content("https://" + kHost + ":9443/files/" + req.matches[1].str(), "text/plain");
             });
    bank.get(R"(/files/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string account;
      {
        std::lock_guard lock(mutex);
        account = orders.at(std::stoul(req.matches[1].str()) - 1);
      }
      test_support::SampleStatement a, b;
      a.account = kFirst;
      b.account = kSecond;
      if (account == "zip") {
        res.set_content(test_support::ZipWriter()
                            .deflated("a.txt", test_support::sample_statement(a))
                            .deflated("b.txt", test_support::sample_statement(b))
                            .bytes(),
                        "application/zip");
        return;
      }
      a.account = account;
      res.set_content(test_support::sample_statement(a), "application/octet-stream");
    });
  }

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

  testing_support::TempDir dir;
  testing_support::TempDir out;
  testing_support::TestCa ca;
  testing_support::TestCert client_cert;
  testing_support::FakeServer bank;
  std::unique_ptr<test_support::TunnelProxy> tunnel;
  testing_support::ScopedEnv env;
  test_support::FastPauses pauses;
  std::mutex mutex;
  std::vector<std::string> orders;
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
    if (r.path.starts_with("/fintech/")) EXPECT_EQ(r.header("Authorization"), "Bearer tok-1") << r.path;
  }
  for (const auto& target : tunnel->targets()) EXPECT_EQ(target, kHost + ":9443");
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
