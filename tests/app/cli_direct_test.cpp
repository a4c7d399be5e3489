// The command-line download mode straight from the bank: the built program against the fake bank. The bank's API
// hosts are fixed in the program, so a loopback CONNECT tunnel (https_proxy) takes the program's requests for the
// bank's test host to the fake bank, which holds a certificate for that host name and requires the client
// certificate of the program folder: mutual TLS end to end, with nothing leaving the machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "bank/client.h"
#include "store/dates.h"
#include "store/bank_settings.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/statement_bank.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::StartsWith;
using test_support::ProgramFolder;
using test_support::split_lines;

const std::string HOST = test_support::BANK_TEST_HOST;
const std::string ACC = "40702810938000012345";
const std::string DAY = "2024-02-01";

sber::Profile logged_in(std::string token, std::vector<std::string> accounts) {
  sber::Profile p = sber::Profile::defaults();
  p.title = "Основной";
  p.access_token = std::move(token);
  p.accounts = std::move(accounts);
  return p;
}

class CliDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::string(sber::TEST_API_BASE), "https://" + HOST + ":9443");
    // The certificate where a user puts it, its password and the bank's CA as the user gives them.
    test_support::write_file(program.dir() / "sber_cert.p12", fake.client_cert.pkcs12("pw"));
    test_support::write_file(program.dir() / "ca.pem", fake.ca.cert_pem());
    settings.use_broker = false;
    settings.sandbox = true;
    settings.profiles = {logged_in("token-0", {ACC})};
  }

  void save() {
    test_support::ScopedEnv data_home("XDG_DATA_HOME", (program.dir() / "xdg-data").string());
    ASSERT_TRUE(settings.save(program.dir()).has_value());
  }

  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  test_support::ProcessResult run(std::vector<std::string> args, const std::string& password = "pw",
                                  const Env& more_env = {}) {
    args.insert(args.begin(), "--cli");
    test_support::RunOptions options;
    // The program ends as soon as the job's channel closes, while the detached job thread may still be in its own
    // exit, freeing OpenSSL's per-thread state: LeakSanitizer cannot tell that from a leak, so the program runs
    // without the leak check here. The in-process tests of the download job keep it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {{"SBER_CERT_PASSWORD", password},
                   {"SBER_CA_CERT", (program.dir() / "ca.pem").string()},
                   {"https_proxy", fake.tunnel->url()},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    options.env.insert(options.env.end(), more_env.begin(), more_env.end());
    auto result = program.run(args, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  fs::path saved(const std::string& account) const {
    return program.dir() / "выписки" / DAY / ("Сбербанк_" + account + ".txt");
  }

  ProgramFolder program;
  // Each order of an account of digits gets a number of its own and its file is ready at the first poll; any other
  // account ("bad") is refused.
  test_support::StatementBank fake;
  test_support::FakeServer& bank = fake.bank;
  sber::Settings settings;
};

TEST_F(CliDirect, DownloadsWithTheClientCertificateAndEndsWithZero) {
  save();
  const auto result = run({"--date", DAY});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;

  const std::vector<std::string> lines = split_lines(result.out);
  ASSERT_GE(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[0], "конфиг: sber_config.json | аккаунтов: 1 | режим: локально | папка: " +
                          (program.dir() / "выписки").string());
  EXPECT_EQ(lines[1], "заданий: 1");
  EXPECT_THAT(lines, Contains("  задача банка №1"));
  EXPECT_THAT(lines, Contains("  ✔ сохранено: " + saved(ACC).string()));
  EXPECT_EQ(lines.back(), "ИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1");
  EXPECT_TRUE(fs::exists(saved(ACC)));

  std::vector<std::string> logged;
  for (const std::string& line : lines) logged.push_back("[" + sber::today() + "] " + line);
  EXPECT_EQ(split_lines(program.read("logs/cli.log")), logged);

  // The program asked for the bank's own host, and presented the certificate of its folder.
  EXPECT_THAT(fake.tunnel->targets(), Contains(HOST + ":9443"));
  const auto requests = bank.requests_to("/fintech/api/v1/statement/files");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].client_cn, "ООО Ромашка");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-0");
}

TEST_F(CliDirect, AllSkippedIsSuccessAndRedownloadFetchesAgain) {
  save();
  const auto first = run({"--date", DAY});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const auto again = run({"--date", DAY});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(split_lines(again.out).back(), "ИТОГО: скачано 0, пропущено 1, ошибок 0, файлов 0");
  const auto forced = run({"--redownload", "--date", DAY});
  EXPECT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(split_lines(forced.out).back(), "ИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1");
  EXPECT_EQ(fake.orders().size(), 2u);
}

// What comes in place of a statement is a failed task: kept aside, not counted as received, and asked for again by
// the next run.
TEST_F(CliDirect, AFileWithoutAStatementFailsAndTheNextRunAsksAgain) {
  save();
  const std::string page = "<html><body>Технические работы</body></html>";
  fake.files.set(ACC, page);
  const fs::path kept = program.dir() / "выписки" / DAY / ("Сбербанк_" + ACC + ".не_выписка.txt");
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const auto result = run({"--date", DAY});
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    const std::vector<std::string> lines = split_lines(result.out);
    EXPECT_THAT(lines, Contains("  ✖ 1/1: [Основной] " + ACC + " за " + DAY +
                                ": получен файл без 1C-выписки, сохранён как Сбербанк_" + ACC + ".не_выписка.txt"));
    EXPECT_THAT(lines, testing::Not(Contains(testing::HasSubstr("✔"))));
    EXPECT_EQ(lines.back(), "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0");
    EXPECT_EQ(test_support::read_text(kept), page);
  }
  EXPECT_EQ(fake.orders().size(), 2u);
  EXPECT_FALSE(fs::exists(saved(ACC)));
}

// "--redownload" and a bank that sends an empty body or a JSON error: the statement already on disk stays byte for
// byte, and a run without "--redownload" still skips that day.
TEST_F(CliDirect, ARedownloadThatBringsNoStatementLeavesTheStoredOneAlone) {
  save();
  ASSERT_EQ(run({"--date", DAY}).exit_code, 0);
  const std::string statement = test_support::read_text(saved(ACC));
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "получен пустой файл, ничего не сохранено"},
      {R"({"error": "internal", "code": 500})",
       "получен файл без 1C-выписки, сохранён как Сбербанк_" + ACC + ".не_выписка.txt"},
  };
  for (const Case& c : cases) {
    fake.files.set(ACC, c.body);
    const auto result = run({"--redownload", "--date", DAY});
    EXPECT_EQ(result.exit_code, 1) << result.out;
    const std::vector<std::string> lines = split_lines(result.out);
    EXPECT_THAT(lines, Contains("  ✖ 1/1: [Основной] " + ACC + " за " + DAY + ": " + c.error));
    EXPECT_EQ(lines.back(), "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0");
    EXPECT_EQ(test_support::read_text(saved(ACC)), statement);
  }
  const auto skipped = run({"--date", DAY});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out;
  EXPECT_EQ(split_lines(skipped.out).back(), "ИТОГО: скачано 0, пропущено 1, ошибок 0, файлов 0");
}

TEST_F(CliDirect, FailedTasksEndWithOne) {
  settings.profiles = {logged_in("token-0", {ACC, "bad"})};
  save();
  const auto result = run({"--date", DAY});
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_EQ(split_lines(result.out).back(), "ИТОГО: скачано 1, пропущено 0, ошибок 1, файлов 1");
}

TEST_F(CliDirect, AnAccountThatIsNotUtf8FailsLikeAnyOther) {
  save();
  const auto result = run({"--account", "\xff", "--date", DAY});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const std::vector<std::string> lines = split_lines(result.out);
  // The line is UTF-8: the byte that is none shows as U+FFFD.
  EXPECT_THAT(lines, Contains("  ✖ 1/1: [Основной] \uFFFD за " + DAY +
                              ": /fintech/api/v1/statement/files: HTTP 500 Internal Server Error no such account"));
  EXPECT_EQ(lines.back(), "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0");
  EXPECT_THAT(program.read("logs/startup.log"), testing::Not(testing::HasSubstr("ПАНИКА")));
  const auto requests = bank.requests_to("/fintech/api/v1/statement/files");
  ASSERT_FALSE(requests.empty());
  const auto account = requests[0].query.find("accountNumber");
  ASSERT_NE(account, requests[0].query.end());
  EXPECT_EQ(account->second, "\xff") << "a query value goes out percent-encoded, byte for byte";
}

TEST_F(CliDirect, AWrongCertificatePasswordFailsEveryTask) {
  save();
  const auto result = run({"--date", DAY}, "wrong");
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_THAT(split_lines(result.out), Contains(testing::StartsWith("  ✖ ")));
  EXPECT_EQ(split_lines(result.out).back(), "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0");
  EXPECT_TRUE(bank.requests_to("/fintech/api/v1/statement/files").empty());
}

// Without a client certificate every task fails with a bare network error, so the run says the certificate's own
// problem once, before the tasks, as the accounts tab does.
TEST_F(CliDirect, ACertificateProblemIsSaidOnceBeforeTheTasks) {
  settings.profiles = {logged_in("token-0", {ACC, "40702810938000099999"})};
  save();
  const fs::path cert = program.dir() / "sber_cert.p12";
  const fs::path missing = program.dir() / "missing.p12";
  struct Case {
    const char* what;
    std::string password;
    Env env;
    std::string starts, ends;  // of the line
  } cases[] = {
      {"a wrong password", "wrong", {},
       "⚠ не удалось открыть PKCS#12 " + cert.string() + ": ", ". Задайте пароль в переменной SBER_CERT_PASSWORD."},
      {"SBER_CERT_PATH naming a missing file", "pw", {{"SBER_CERT_PATH", missing.string()}},
       "⚠ не удалось прочитать сертификат " + missing.string() + ": ", ""},
      {"no certificate at all", "pw", {},
       "⚠ Сертификат не найден: положите .p12/.pfx рядом с программой (или задайте SBER_CERT_PATH).", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c == &cases[2]) fs::remove(cert);
    const auto result = run({"--date", DAY}, c.password, c.env);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    const std::vector<std::string> lines = split_lines(result.out);
    ASSERT_GE(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[1], "заданий: 2");
    EXPECT_THAT(lines[2], StartsWith(c.starts));
    EXPECT_THAT(lines[2], testing::EndsWith(c.ends));
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("⚠"); }), 1);
    EXPECT_EQ(lines.back(), "ИТОГО: скачано 0, пропущено 0, ошибок 2, файлов 0");
  }
}

// An account that is no file name as it stands fails its task before anything is asked of the bank; the run ends
// with its summary.
TEST_F(CliDirect, AnAccountThatIsNoFileNameFailsAndTheRunEndsWithItsSummary) {
  const std::string account = "40702810000000000099/";
  fake.files.set(account, "<html><body>Ошибка</body></html>");
  save();
  const auto result = run({"--account", account, "--date", DAY});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const std::vector<std::string> lines = split_lines(result.out);
  EXPECT_THAT(lines, Contains("  ✖ 1/1: [Основной] " + account + " за " + DAY +
                              ": недопустимый номер счёта: " + account));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0");
  EXPECT_THAT(program.read("logs/startup.log"), testing::Not(testing::HasSubstr("ПАНИКА")));
  EXPECT_TRUE(fake.orders().empty());
  EXPECT_FALSE(fs::exists(program.dir() / "выписки"));
}

}  // namespace
