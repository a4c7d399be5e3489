// The command-line modes never save their settings, so a settings file that cannot be read, or a secret in it that
// this user's key cannot unprotect, ends them before anything is sent; the file is left as it is. Run as the built
// program in a program folder of its own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/protect.h"
#include "store/bank_settings.h"
#include "store/dates.h"
#include "support/fake_server.h"
#include "support/kept_aside.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/scripted_tls_server.h"
#include "support/statement_bank.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ::testing::ElementsAre;
using test_support::ProgramFolder;
using test_support::split_lines;

const std::string ACC = "40702810938000012345";
const std::string DAY = "2024-02-01";
const std::string LOCKED = ": значение защищено ключом другого пользователя или повреждено";

void save_settings(const ProgramFolder& program, const sber::Settings& settings) {
  test_support::ScopedEnv data_home("XDG_DATA_HOME", (program.dir() / "xdg-data").string());
  ASSERT_TRUE(settings.save(program.dir()).has_value());
}

// Saves the settings with their secrets protected by another user's key: the program, whose key lies elsewhere,
// cannot unprotect them.
void save_under_another_key(const ProgramFolder& program, const sber::Settings& settings) {
  test_support::ScopedEnv data_home("XDG_DATA_HOME", (program.dir() / "another-user").string());
  ASSERT_TRUE(settings.save(program.dir()).has_value());
}

std::string protected_by_another_key(const ProgramFolder& program, std::string_view secret) {
  test_support::ScopedEnv data_home("XDG_DATA_HOME", (program.dir() / "another-user").string());
  return platform::protect(secret).value();
}

// What a test leaves in a settings file: its size and, when it is small, its bytes.
struct Held {
  std::uintmax_t size = 0;
  std::string bytes;
  bool operator==(const Held&) const = default;
};
Held held(const fs::path& file) {
  const std::uintmax_t size = fs::file_size(file);
  return {size, size < 4096 ? test_support::read_text(file) : std::string()};
}

// One settings file that cannot be read (or holds a secret that cannot be unprotected), and the line that names it.
struct Damaged {
  const char* what;
  std::string file;
  std::function<void(const ProgramFolder&, const fs::path&)> make;
  std::string line;
};

std::vector<Damaged> damaged_files(const std::string& file) {
  return {{"a key twice", file,
           [](const ProgramFolder&, const fs::path& path) {
             test_support::write_text(path, R"({"output_dir": "a", "output_dir": "b"})");
           },
           fmt::format("не удалось прочитать {}: ключ \"output_dir\" повторяется", file)},
          {"1 TiB", file,
           [](const ProgramFolder&, const fs::path& path) { test_support::write_sparse(path, test_support::ONE_TIB); },
           fmt::format("не удалось прочитать {}: файл больше 16 МиБ", file)}};
}

TEST(CliSettings, ADownloadEndsOnASettingsFileThatCannotBeRead) {
  std::vector<Damaged> cases = damaged_files("sber_config.json");
  // The statements folder comes from mail_config.json while sber_config.json has none of its own.
  for (const Damaged& mail : damaged_files("mail_config.json")) cases.push_back(mail);
  for (const Damaged& c : cases) {
    ProgramFolder program;
    if (c.file == "mail_config.json") {
      sber::Settings settings;
      settings.profiles[0].access_token = "token";
      settings.profiles[0].accounts = {ACC};
      save_settings(program, settings);
    }
    c.make(program, program.dir() / c.file);
    const Held before = held(program.dir() / c.file);

    const auto run = program.run({"--cli", "--date", DAY});
    ASSERT_FALSE(run.timed_out) << c.file << ", " << c.what;
    EXPECT_EQ(run.exit_code, 1) << c.file << ", " << c.what;
    EXPECT_EQ(run.out, "ОШИБКА: " + c.line + "\n") << c.file << ", " << c.what;
    EXPECT_EQ(split_lines(program.read("logs/cli.log")), std::vector{"[" + sber::today() + "] ОШИБКА: " + c.line});
    EXPECT_EQ(held(program.dir() / c.file), before) << c.file << ", " << c.what;
    EXPECT_TRUE(test_support::kept_aside_copies(program.dir() / c.file).empty());
  }
}

TEST(CliSettings, AFolderOfItsOwnMakesADamagedMailConfigNoMatter) {
  ProgramFolder program;
  sber::Settings settings;
  settings.output_dir = "statements";
  save_settings(program, settings);
  program.write("mail_config.json", "{damaged");

  const auto run = program.run({"--cli"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(split_lines(run.out), Contains("нечего качать: нет счетов с входом или пустой период"));
  EXPECT_EQ(program.read("mail_config.json"), "{damaged");
}

class CliSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::serve_broker_statements(broker);
    broker.get("/api/v1/status", {{200, R"({"service": "ledger-broker", "version": "1.2", "cert_loaded": true})"}});
    broker.start();
    settings.broker_url = broker.base_url();
    settings.broker_api_key = "broker-key";
    settings.output_dir = "statements";
    settings.profiles[0].title = "Основной";
    settings.profiles[0].access_token = "token-0";
    settings.profiles[0].accounts = {ACC};
  }

  // Saves the settings under another user's key, with the secrets that `readable` names written plain, as an
  // older version did, so that those alone can be read.
  void save(const std::vector<std::string>& readable) {
    save_under_another_key(program, settings);
    auto doc = platform::parse_json(program.read("sber_config.json")).value();
    for (const std::string& key : readable) {
      if (key == "broker_api_key") doc[key] = settings.broker_api_key;
      if (key == "access_token") doc["profiles"][0][key] = settings.profiles[0].access_token;
    }
    program.write("sber_config.json", doc.dump());
  }

  ProgramFolder program;
  test_support::FakeBroker broker;
  sber::Settings settings;
};

TEST_F(CliSecrets, ABrokerKeyThatCannotBeUnprotectedEndsABrokerRun) {
  settings.use_broker = true;
  save({"access_token"});
  const std::string before = program.read("sber_config.json");
  const auto run = program.run({"--cli", "--date", DAY});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "ОШИБКА: не удалось расшифровать broker_api_key из sber_config.json" + LOCKED + "\n");
  EXPECT_TRUE(broker.requests().empty());
  EXPECT_EQ(program.read("sber_config.json"), before);
}

// A login whose token cannot be unprotected fails its tasks, saying so, in either mode; a direct run does not need
// the broker key, and the broker is asked for nothing but its status.
TEST_F(CliSecrets, ALoginWhoseTokenCannotBeUnprotectedFailsItsTasks) {
  for (const bool use_broker : {true, false}) {
    settings.use_broker = use_broker;
    save({"broker_api_key"});
    const auto run = program.run({"--cli", "--date", DAY});
    EXPECT_EQ(run.exit_code, 1) << use_broker;
    const std::vector<std::string> lines = split_lines(run.out);
    // The two modes number their tasks a little differently.
    EXPECT_THAT(lines, Contains(AllOf(StartsWith("  ✖ 1/1"),
                                      EndsWith("[Основной] " + ACC + " за " + DAY +
                                               ": не удалось расшифровать access_token из sber_config.json" + LOCKED))))
        << run.out;
    EXPECT_EQ(lines.back(), "ИТОГО: скачано 0, пропущено 0, ошибок 1, файлов 0") << use_broker;
  }
  EXPECT_TRUE(broker.requests_to("/api/v1/statement").empty());
}

TEST(MailSwitchSettings, EachSwitchEndsOnASettingsFileThatCannotBeReadOrAPasswordThatCannotBeUnprotected) {
  test_support::ScriptedTlsServer server({test_support::send("* OK ready\r\n")});
  std::vector<Damaged> cases = damaged_files("mail_config.json");
  cases.push_back({"another user's password", "mail_config.json",
                   [&](const ProgramFolder& program, const fs::path& path) {
                     test_support::write_text(
                         path, fmt::format(R"({{"host": "127.0.0.1", "port": {}, "user": "clerk", "password": "{}"}})",
                                           server.port(), protected_by_another_key(program, "pw")));
                   },
                   "не удалось расшифровать password из mail_config.json" + LOCKED});
  for (const Damaged& c : cases) {
    for (const char* mail_switch : {"--mail-probe", "--mail-collect", "--mail-collect-all"}) {
      ProgramFolder program;
      const fs::path file = program.dir() / c.file;
      c.make(program, file);
      const Held before = held(file);
      const auto run = program.run({mail_switch});
      ASSERT_FALSE(run.timed_out) << mail_switch << ", " << c.what;
      EXPECT_EQ(run.exit_code, 1) << mail_switch << ", " << c.what;
      EXPECT_EQ(run.out, "") << mail_switch << ", " << c.what;
      EXPECT_EQ(run.err, "ошибка: " + c.line + "\n") << mail_switch << ", " << c.what;
      EXPECT_EQ(held(file), before) << mail_switch << ", " << c.what;
    }
  }
  EXPECT_EQ(server.stop(), "no client connected\n");
}

}  // namespace
