// The command-line download mode, run as the built program in a program folder of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli.h"
#include "store/dates.h"
#include "store/bank_settings.h"
#include "support/program_run.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::ProgramFolder;
using test_support::split_lines;

// Saves sber_config.json in the program folder, with the secrets protected by the key the program will use there.
void save_settings(const ProgramFolder& program, const sber::Settings& settings) {
  // The override lasts only for this scope, so the key is looked up under the program folder's
  // xdg-data while save runs. ASSERT_TRUE in a void helper returns from the helper alone, so the
  // calling test carries on after a failed save.
  test_support::ScopedEnv data_home("XDG_DATA_HOME", (program.dir() / "xdg-data").string());
  ASSERT_TRUE(settings.save(program.dir()).has_value());
}

// Starts from Profile::defaults() and adds a non-blank token and the given accounts, which is what
// the download plan takes as a profile with a login and ticked accounts.
sber::Profile logged_in(std::vector<std::string> accounts) {
  sber::Profile p = sber::Profile::defaults();
  p.access_token = "token";
  p.accounts = std::move(accounts);
  return p;
}

// cli.log holds every printed line, each after today's date in brackets.
void expect_logged(const ProgramFolder& program, const std::vector<std::string>& printed) {
  std::vector<std::string> want;
  // The expected log is built from the lines the run printed, so standard output and cli.log must
  // agree line for line and in the same order.
  for (const std::string& line : printed) want.push_back("[" + sber::today() + "] " + line);
  EXPECT_EQ(split_lines(program.read("logs/cli.log")), want);
}

// With no sber_config.json, the summary line shows the defaults: one profile, broker mode and the
// folder "выписки" under the program folder. No account has a login, so the run ends with 2,
// meaning nothing to download.
TEST(CliMode, WithoutSettingsThereIsNothingToDo) {
  ProgramFolder program;
  const auto run = program.run({"--cli"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  const std::vector<std::string> printed = split_lines(run.out);
  EXPECT_THAT(printed, ElementsAre("конфиг: sber_config.json | аккаунтов: 1 | режим: через сервер | папка: " +
                                       (program.dir() / "выписки").string(),
                                   "нечего качать: нет счетов с входом или пустой период"));
  expect_logged(program, printed);
}

TEST(CliMode, NothingToDoForAnEmptyPeriodOrAMissingProfile) {
  ProgramFolder program;
  sber::Settings settings;
  settings.use_broker = false;
  settings.output_dir = "statements";
  settings.profiles = {logged_in({"40702810000000000001"})};
  save_settings(program, settings);

  // Each argument set yields an empty plan: a period whose end lies before its start, a profile
  // index outside the single-profile list, and a date that is no date. All three end with 2, and
  // the summary shows "локально" because use_broker is false, with output_dir resolved under the
  // program folder.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--cli", "--from", "2024-01-10", "--to", "2024-01-01"},
        std::vector<std::string>{"--cli", "--profile", "1"}, std::vector<std::string>{"--cli", "--date", "x"}}) {
    const auto run = program.run(args);
    EXPECT_EQ(run.exit_code, 2) << args[1];
    EXPECT_THAT(split_lines(run.out),
                ElementsAre("конфиг: sber_config.json | аккаунтов: 1 | режим: локально | папка: " +
                                (program.dir() / "statements").string(),
                            "нечего качать: нет счетов с входом или пустой период"));
  }
}

TEST(CliMode, UnusableBrokerClientEndsWithTwo) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The client refuses three addresses: a blank one, plain http to the numeric loopback address,
  // and ftp. Each ends the run with 2 after the task count line.
  for (const Case& c : {Case{"  ", "не задан адрес сервиса"},
                        Case{"http://127.0.0.1:1", "адрес должен начинаться с https:// (или http:// для localhost)"},
                        Case{"ftp://broker.example", "адрес должен начинаться с https:// (или http:// для localhost)"}}) {
    ProgramFolder program;
    sber::Settings settings;
    settings.use_broker = true;
    settings.broker_url = c.url;
    settings.broker_api_key = "secret-api-key";
    settings.profiles = {logged_in({"40702810000000000001"})};
    save_settings(program, settings);

    // A fixed date gives exactly one task, so the run gets as far as building the broker client
    // and prints "заданий: 1" before the error.
    const auto run = program.run({"--cli", "--date", "2024-03-05"});
    EXPECT_EQ(run.exit_code, 2) << c.url;
    const std::vector<std::string> printed = split_lines(run.out);
    EXPECT_THAT(printed, ElementsAre("конфиг: sber_config.json | аккаунтов: 1 | режим: через сервер | папка: " +
                                         (program.dir() / "выписки").string(),
                                     "заданий: 1", "ОШИБКА брокера: " + c.error));
    expect_logged(program, printed);
    // The broker key saved in the settings must not show up in the log, even when the client
    // cannot be built.
    EXPECT_THAT(program.read("logs/cli.log"), Not(HasSubstr("secret-api-key")));
  }
}

TEST(CliMode, PrintsItsLinesWhenTheLogCannotBeWritten) {
  ProgramFolder program;
  // A plain file named logs keeps the logs folder from being made. The run still prints its lines
  // and ends with 2, and the file keeps its bytes.
  program.write("logs", "not a folder");
  const auto run = program.run({"--cli"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.out, HasSubstr("нечего качать: нет счетов с входом или пустой период\n"));
  EXPECT_EQ(program.read("logs"), "not a folder");
}

}  // namespace
