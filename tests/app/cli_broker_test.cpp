// The command-line download mode through the broker server: the built program against a fake broker on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "store/dates.h"
#include "store/bank_settings.h"
#include "support/fake_server.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/statement_bank.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::ProgramFolder;
using test_support::split_lines;

const std::string ACC = "40702810938000012345";
const std::string OTHER = "40702810938000099999";
const std::string DAY = "2024-02-01";

sber::Profile logged_in(std::string title, std::string token, std::vector<std::string> accounts) {
  // Unlike the profile helper of the job tests, this one starts from Profile::defaults and then
  // sets the title, token and accounts.
  sber::Profile p = sber::Profile::defaults();
  p.title = std::move(title);
  p.access_token = std::move(token);
  p.accounts = std::move(accounts);
  return p;
}

class CliBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broker is given a pointer to files, so a test can change what the broker sends after it
    // has started.
    test_support::serve_broker_statements(broker, &files);
    // Started before base_url is read below.
    broker.start();

    settings.use_broker = true;
    settings.broker_url = broker.base_url();
    settings.broker_api_key = "broker-key";
    settings.profiles = {logged_in("Основной", "token-0", {ACC})};
  }

  void serve_status() {
    // Only tests that call this have a status route; without it the broker answers 404 (see
    // AFailingStatusRequestIsOnlyReported).
    broker.get("/api/v1/status", {{200, R"({"service": "ledger-broker", "version": "1.2", "cert_loaded": true})"}});
  }

  void save() {
    // XDG_DATA_HOME points into the program folder only while the settings are saved, and is
    // restored when data_home goes out of scope.
    test_support::ScopedEnv data_home("XDG_DATA_HOME", (program.dir() / "xdg-data").string());
    ASSERT_TRUE(settings.save(program.dir()).has_value());
  }

  test_support::ProcessResult run(std::vector<std::string> args, test_support::RunOptions options = {}) {
    // Every run is in command-line mode. A timeout is recorded as a non-fatal failure, and the
    // result is returned either way.
    args.insert(args.begin(), "--cli");
    auto result = program.run(args, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  std::string config_line() const {
    // The account count comes from settings.profiles, so this matches only once the settings are
    // final and saved.
    return "конфиг: sber_config.json | аккаунтов: " + std::to_string(settings.profiles.size()) +
           " | режим: через сервер | папка: " + (program.dir() / "выписки").string();
  }

  fs::path saved(const std::string& account, const fs::path& out = {}) const {
    return (out.empty() ? program.dir() / "выписки" : out) / DAY / ("Сбербанк_" + account + ".txt");
  }

  // Every printed line reached cli.log as well, after today's date.
  void expect_logged(const std::string& out) const {
    std::vector<std::string> want;
    // The log must match stdout line for line and in the same order.
    for (const std::string& line : split_lines(out)) want.push_back("[" + sber::today() + "] " + line);
    EXPECT_EQ(split_lines(program.read("logs/cli.log")), want);
  }

  ProgramFolder program;
  test_support::FileBodies files;  // what the broker sends in place of an account's statement
  test_support::FakeBroker broker;
  sber::Settings settings;
};

TEST_F(CliBroker, DownloadsPrintsEveryMessageAndEndsWithZero) {
  serve_status();
  save();
  const auto result = run({"--date", DAY});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;

  const std::vector<std::string> lines = split_lines(result.out);
  ASSERT_GE(lines.size(), 6u) << result.out;
  EXPECT_EQ(lines[0], config_line());
  EXPECT_EQ(lines[1], "заданий: 1");
  // This line is built from the status reply: service, version, and "сертификат загружен" for
  // cert_loaded true.
  EXPECT_EQ(lines[2], "сервер ledger-broker v1.2: сертификат загружен");
  EXPECT_EQ(lines[3], "… 1/1 [Основной] " + ACC + " за " + DAY + " — запрос...");
  EXPECT_THAT(lines, Contains("  задача банка №5"));
  EXPECT_THAT(lines, Contains("  ✔ сохранено: " + saved(ACC).string()));
  EXPECT_EQ(lines.back(), "ИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1");
  expect_logged(result.out);
  EXPECT_TRUE(fs::exists(saved(ACC)));

  const auto orders = broker.requests_to("/api/v1/statement");
  ASSERT_EQ(orders.size(), 1u);
  // Each order carries the broker key from the settings and the profile's token as a Bearer token.
  EXPECT_EQ(orders[0].header("X-Api-Key"), "broker-key");
  EXPECT_EQ(orders[0].header("Authorization"), "Bearer token-0");
  EXPECT_EQ(nlohmann::json::parse(orders[0].body)["statementDate"], DAY);
}

TEST_F(CliBroker, SkipsWhatIsOnDiskUnlessRedownloadIsGiven) {
  serve_status();
  save();
  const auto first = run({"--date", DAY});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;

  // Nothing was saved in the settings, so the same day is planned again and found on disk: all skipped is success.
  const auto again = run({"--date", DAY});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(split_lines(again.out), Contains("  = 1/1 [Основной] " + ACC + " за " + DAY + " — уже есть " +
                                               saved(ACC).string()));
  EXPECT_EQ(split_lines(again.out).back(), "ИТОГО: скачано 0, пропущено 1, ошибок 0, файлов 0");
  // The skipped run made no new order.
  EXPECT_EQ(broker.requests_to("/api/v1/statement").size(), 1u);

  const auto forced = run({"--redownload", "--date", DAY});
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_EQ(split_lines(forced.out).back(), "ИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1");
  EXPECT_EQ(broker.requests_to("/api/v1/statement").size(), 2u);
}

// What the broker hands on in place of a statement is a failed task: a stored statement stays byte for byte under
// "--redownload", and a day with no statement stored is asked for again by the next run.
TEST_F(CliBroker, NoStatementFailsTheTaskAndNeverReplacesAStoredOne) {
  serve_status();
  settings.profiles = {logged_in("Основной", "token-0", {ACC, OTHER})};
  save();
  // HTML in place of OTHER's statement: the task fails, and the body is kept under a
  // ".не_выписка.txt" name.
  files.set(OTHER, "<!DOCTYPE html><title>502</title>");
  const fs::path kept = program.dir() / "выписки" / DAY / ("Сбербанк_" + OTHER + ".не_выписка.txt");
  const std::string not_kept = "  ✖ 2/2 [Основной] " + OTHER + " за " + DAY +
                               ": получен файл без 1C-выписки, сохранён как Сбербанк_" + OTHER + ".не_выписка.txt";
  const auto first = run({"--date", DAY});
  // One failed task is enough for exit code 1, even though ACC was saved.
  EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
  EXPECT_THAT(split_lines(first.out), Contains(not_kept));
  EXPECT_EQ(split_lines(first.out).back(), "ИТОГО: скачано 1, пропущено 0, ошибок 1, файлов 1");
  EXPECT_EQ(test_support::read_text(kept), "<!DOCTYPE html><title>502</title>");
  EXPECT_FALSE(fs::exists(saved(OTHER)));
  const std::string statement = test_support::read_text(saved(ACC));

  // The stored statement is skipped, the other day is asked for again.
  const auto again = run({"--date", DAY});
  EXPECT_EQ(again.exit_code, 1) << again.out;
  EXPECT_THAT(split_lines(again.out), Contains(not_kept));
  EXPECT_EQ(split_lines(again.out).back(), "ИТОГО: скачано 0, пропущено 1, ошибок 1, файлов 0");

  files.set(ACC, "");
  // Under --redownload ACC now gets an empty body and OTHER a JSON error.
  files.set(OTHER, R"({"detail": "upstream error"})");
  const auto forced = run({"--redownload", "--date", DAY});
  EXPECT_EQ(forced.exit_code, 1) << forced.out;
  EXPECT_THAT(split_lines(forced.out), Contains("  ✖ 1/2 [Основной] " + ACC + " за " + DAY +
                                                ": получен пустой файл, ничего не сохранено"));
  EXPECT_EQ(split_lines(forced.out).back(), "ИТОГО: скачано 0, пропущено 0, ошибок 2, файлов 0");
  // The stored statement is unchanged, byte for byte.
  EXPECT_EQ(test_support::read_text(saved(ACC)), statement);
  // The kept file is overwritten with the latest body.
  EXPECT_EQ(test_support::read_text(kept), R"({"detail": "upstream error"})");

  const std::vector<std::string> orders = [&] {
    std::vector<std::string> accounts;
    for (const auto& order : broker.requests_to("/api/v1/statement"))
      accounts.push_back(nlohmann::json::parse(order.body)["accountNumber"]);
    return accounts;
  }();
  // First run: ACC and OTHER. Second run: only OTHER, since ACC is skipped. Forced run: ACC and
  // OTHER again.
  EXPECT_EQ(orders, (std::vector<std::string>{ACC, OTHER, OTHER, ACC, OTHER}));
}

TEST_F(CliBroker, AnyFailedTaskEndsWithOne) {
  serve_status();
  struct Case {
    std::vector<std::string> accounts;
    std::string summary;
  };
  // "bad" is always the last account, so its task index is n/n. The second case also saves ACC,
  // giving one downloaded file.
  for (const Case& c : {Case{{"bad"}, "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0"},
                        Case{{ACC, "bad"}, "ИТОГО: скачано 1, пропущено 0, ошибок 1, файлов 1"}}) {
    // Each case rewrites the settings in the same program folder before its run.
    settings.profiles = {logged_in("Основной", "token-0", c.accounts)};
    save();
    const auto result = run({"--redownload", "--date", DAY});
    EXPECT_EQ(result.exit_code, 1) << result.out;
    const std::vector<std::string> lines = split_lines(result.out);
    EXPECT_THAT(lines, Contains("  ✖ " + std::to_string(c.accounts.size()) + "/" + std::to_string(c.accounts.size()) +
                                " [Основной] bad за " + DAY +
                                ": заказ выписки: HTTP 500 Internal Server Error no such account"));
    EXPECT_EQ(lines.back(), c.summary);
  }
}

TEST_F(CliBroker, AnAccountThatIsNotUtf8IsSentReplacedAndFailsLikeAnyOther) {
  serve_status();
  save();
  // A lone 0xFF byte is not valid UTF-8.
  const auto result = run({"--account", "\xff", "--date", DAY});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  const std::vector<std::string> lines = split_lines(result.out);
  // The line is UTF-8: the byte that is none shows as U+FFFD.
  EXPECT_THAT(lines, Contains("  ✖ 1/1 [Основной] \uFFFD за " + DAY +
                              ": заказ выписки: HTTP 500 Internal Server Error no such account"));
  EXPECT_EQ(lines.back(), "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0");
  // The run must not panic over the invalid byte.
  EXPECT_THAT(program.read("logs/startup.log"), Not(HasSubstr("ПАНИКА")));
  const auto orders = broker.requests_to("/api/v1/statement");
  ASSERT_EQ(orders.size(), 1u);
  // The account reaches the broker's JSON body as U+FFFD.
  EXPECT_EQ(nlohmann::json::parse(orders[0].body)["accountNumber"], "\uFFFD");
}

TEST_F(CliBroker, AFailingStatusRequestIsOnlyReported) {
  save();  // no status route: the broker answers 404
  const auto result = run({"--date", DAY});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  const std::vector<std::string> lines = split_lines(result.out);
  ASSERT_GE(lines.size(), 3u);
  // A failed status request only prints a line starting with "статус сервера: "; the downloads go
  // on and the run ends with 0.
  EXPECT_TRUE(lines[2].starts_with("статус сервера: ")) << lines[2];
  EXPECT_EQ(lines.back(), "ИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1");
}

TEST_F(CliBroker, OutIsTakenAsTypedUnderTheWorkingFolder) {
  serve_status();
  save();
  test_support::TempDir work;
  test_support::RunOptions options;
  options.cwd = work.path();
  const auto result = run({"--out", "мои выписки", "--date", DAY}, options);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(split_lines(result.out).front(), config_line());
  // A relative --out is resolved against the working folder, spaces and all.
  EXPECT_TRUE(fs::exists(saved(ACC, work.path() / "мои выписки")));
  // The default folder under the program is not created when --out is given.
  EXPECT_FALSE(fs::exists(program.dir() / "выписки"));
}

TEST_F(CliBroker, ProfileAndAccountChooseTheLoginAndTheAccount) {
  serve_status();
  settings.profiles = {logged_in("Первый", "token-0", {ACC}), logged_in("Второй", "token-1", {ACC}),
                       logged_in("Без входа", "  ", {ACC})};
  save();
  // "+1" picks the second profile, as the token-1 in its order shows. --account replaces that
  // profile's own account list.
  const auto one = run({"--profile", "+1", "--account", OTHER, "--date", DAY});
  EXPECT_EQ(one.exit_code, 0) << one.out;
  EXPECT_THAT(split_lines(one.out), Contains("заданий: 1"));
  auto orders = broker.requests_to("/api/v1/statement");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(nlohmann::json::parse(orders[0].body)["accountNumber"], OTHER);

  // "--account" goes to every profile with a login, each under its own token.
  const auto all = run({"--redownload", "--account", OTHER, "--date", DAY});
  EXPECT_EQ(all.exit_code, 0) << all.out;
  // Two tasks, not three: the profile whose token is only blanks is left out.
  EXPECT_THAT(split_lines(all.out), Contains("заданий: 2"));
  orders = broker.requests_to("/api/v1/statement");
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[1].header("Authorization"), "Bearer token-0");
  EXPECT_EQ(orders[2].header("Authorization"), "Bearer token-1");

  // A profile without a login is never used, even when named.
  const auto blank = run({"--profile", "2", "--date", DAY});
  // Naming the profile without a login leaves nothing to download, which ends with code 2.
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_EQ(split_lines(blank.out).back(), "нечего качать: нет счетов с входом или пустой период");
}

}  // namespace
