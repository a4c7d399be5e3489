// A login, password or mailbox that holds a line break or a NUL would end its IMAP command there and send the rest as
// a command of its own: a mailbox "INBOX\r\nX1 EXPUNGE" would have the server delete mail. The collection run, the
// access check, their jobs and the command-line switches refuse such a setting before they connect, so the server
// never sees a client at all.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/check.h"
#include "mail/collect.h"
#include "mail/jobs.h"
#include "support/program_run.h"
#include "support/scripted_tls_server.h"
#include "support/temp_dir.h"
#include "support/trusted_ca.h"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using test_support::ScriptedTlsServer;
using test_support::send;

// The field and the name the settings tab gives it.
struct Field {
  std::string mail::Settings::*value;
  const char* name;
};
const Field FIELDS[] = {
    {&mail::Settings::user, "Логин"},
    {&mail::Settings::password, "Пароль"},
    {&mail::Settings::mailbox, "Папка"},
};
const std::string BREAKS[] = {"\r", "\n", std::string(1, '\0')};

std::string refusal(std::string_view name) {
  return fmt::format("в настройке «{}» есть перевод строки или нулевой символ", name);
}

// What the server would say to a client that came; stop() tells whether one did.
ScriptedTlsServer greeter() { return ScriptedTlsServer({send("* OK ready\r\n")}); }
const std::string NOBODY_CAME = "no client connected\n";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The final error of a mail job, after every message until its channel ends; empty when it ended without one.
std::string job_error(mail::MailReceiver rx) {
  std::string error;
  while (std::optional<mail::MailMsg> msg = rx.recv()) {
    if (auto* m = msg->get_if<mail::MailMsg::Error>()) error = m->text;
  }
  return error;
}

class UnsendableSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::trusted_test_ca();
    good.host = "localhost";
    good.user = "clerk";
    good.password = "pw";
  }

  // A copy of the good settings with `bad` and a command after it in the field.
  mail::Settings with(const Field& field, const std::string& bad) const {
    mail::Settings settings = good;
    settings.*field.value += bad + "X1 EXPUNGE";
    return settings;
  }

  mail::Settings good;
  test_support::TempDir out;
  test_support::TempDir state;
};

TEST_F(UnsendableSettings, TheRunAndTheCheckNameTheSettingAndNeverConnect) {
  const std::string STATE = "{\n  \"last_uid\": {\n    \"INBOX\": 4\n  }\n}\n";
  std::ofstream(state / "mail_state.json", std::ios::binary) << STATE;
  for (const Field& field : FIELDS) {
    for (const std::string& bad : BREAKS) {
      const std::string name = fmt::format("{} with byte {}", field.name, static_cast<int>(bad.front()));
      mail::Settings settings = with(field, bad);
      {
        ScriptedTlsServer server = greeter();
        settings.port = server.port();
        std::vector<std::string> lines;
        auto run = mail::collect(settings, out.path(), false, [&](std::string line) { lines.push_back(line); },
                                 state.path());
        ASSERT_FALSE(run) << name;
        EXPECT_EQ(run.error(), refusal(field.name)) << name;
        EXPECT_THAT(lines, IsEmpty()) << name;
        EXPECT_EQ(server.stop(), NOBODY_CAME) << name;
      }
      {
        ScriptedTlsServer server = greeter();
        settings.port = server.port();
        auto report = mail::imap_check(settings);
        ASSERT_FALSE(report) << name;
        EXPECT_EQ(report.error(), refusal(field.name)) << name;
        EXPECT_EQ(server.stop(), NOBODY_CAME) << name;
      }
    }
  }
  EXPECT_EQ(read_bytes(state / "mail_state.json"), STATE);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(UnsendableSettings, TheFirstUnsendableFieldInTheTabsOrderIsNamed) {
  mail::Settings settings = with(FIELDS[2], "\n");
  settings.password += '\r';
  ScriptedTlsServer server = greeter();
  settings.port = server.port();
  auto report = mail::imap_check(settings);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), refusal("Пароль"));
  EXPECT_EQ(server.stop(), NOBODY_CAME);
}

TEST_F(UnsendableSettings, TheJobsEndWithTheRefusalAfterTheirOwnPrefix) {
  ScriptedTlsServer server = greeter();
  good.port = server.port();
  EXPECT_EQ(job_error(mail::spawn_imap_check(with(FIELDS[1], "\r\n"))),
            "проверка доступа не удалась: " + refusal("Пароль"));
  EXPECT_EQ(job_error(mail::spawn_collect(with(FIELDS[2], "\r\n"), out.path(), false, state.path())), refusal("Папка"));
  EXPECT_EQ(server.stop(), NOBODY_CAME);
}

TEST(UnsendableSettingsSwitches, TheSwitchesPrintTheRefusalAfterErrorAndEndWithOne) {
  ScriptedTlsServer server = greeter();
  test_support::ProgramFolder program;
  // The password is a NUL away from a second command; the mailbox, a line break.
  program.write("mail_config.json", fmt::format(R"({{"host": "localhost", "port": {}, "user": "clerk",
      "password": "pw\u0000X1 EXPUNGE", "mailbox": "INBOX\r\nX1 EXPUNGE"}})",
                                                server.port()));
  for (const char* mail_switch : {"--mail-probe", "--mail-collect", "--mail-collect-all"}) {
    const auto run = program.run({mail_switch});
    ASSERT_FALSE(run.timed_out) << mail_switch;
    EXPECT_EQ(run.exit_code, 1) << mail_switch;
    EXPECT_EQ(run.err, "ошибка: " + refusal("Пароль") + "\n") << mail_switch;
  }
  EXPECT_EQ(server.stop(), NOBODY_CAME);
}

}  // namespace
