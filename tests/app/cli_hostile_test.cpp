// The command-line download mode against a broker and a bank that misbehave: the built program, through the broker
// on loopback and straight to the fake bank over mutual TLS. Whatever a reply holds, every line stays one short line
// of the program's own, no terminal code reaches the output or a log, and a body without end ends one task.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

#include "bank/client.h"
#include "platform/text.h"
#include "store/bank_settings.h"
#include "support/certs.h"
#include "support/fake_server.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/statement_bank.h"
#include "support/tunnel_proxy.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::ProgramFolder;
using test_support::split_lines;

const std::string ACC = "40702810938000012345";
const std::string OTHER = "40702810938000099999";
const std::string DAY = "2024-02-01";

// What a hostile peer puts into a reply: a line of its own that looks like our summary, terminal codes that set the
// window title and clear the screen, a bell and a NUL byte.
std::string hostile_text() {
  std::string text = "x\r\nИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1\r\n\x1b]0;pwned\x07\x1b[2J\x1b[H";
  text += '\0';
  return text;
}

sber::Profile logged_in(std::vector<std::string> accounts) {
  sber::Profile p = sber::Profile::defaults();
  p.title = "Основной";
  p.access_token = "token-0";
  p.accounts = std::move(accounts);
  return p;
}

// A login whose title and accounts hold a false summary line, terminal codes, a line separator and a right-to-left
// override, as a broker's login reply once put them into the settings, or a hand-edited file holds them. They are
// read cleaned, so the lines show the replacement character where each of them stood.
const std::string HOSTILE_TITLE =
    "Evil\nИТОГО: скачано 9, пропущено 0, ошибок 0, файлов 9\n\x1b[2J\x1b]0;pwned\x07 title";
const std::string SHOWN_TITLE = "Evil�ИТОГО: скачано 9, пропущено 0, ошибок 0, файлов 9��[2J�]0;pwned� title";
const std::vector<std::string> HOSTILE_ACCOUNTS = {"40702810938000012345\x1b[8m", "4070\u2028\u202Etxt.exe"};

sber::Profile hostile_login() {
  sber::Profile p = logged_in(HOSTILE_ACCOUNTS);
  p.title = HOSTILE_TITLE;
  return p;
}

// True when the text holds a character no line may show as it is, other than the line ends and tabs.
bool holds_hidden_char(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = platform::next_char(text, pos);
    if (c != U'\n' && c != U'\t' && platform::is_hidden_char(c)) return true;
  }
  return false;
}

class CliHostile : public ::testing::Test {
 protected:
  void save() {
    test_support::ScopedEnv data_home("XDG_DATA_HOME", (program.dir() / "xdg-data").string());
    ASSERT_TRUE(settings.save(program.dir()).has_value());
  }

  test_support::ProcessResult run(test_support::RunOptions options = {}) {
    auto result = program.run({"--cli", "--date", DAY}, options);
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // One summary line, the last, in the output and in cli.log; every line short; no control byte but the line ends
  // anywhere the program writes.
  void expect_clean(const test_support::ProcessResult& result, const std::string& summary) const {
    const std::vector<std::string> lines = split_lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), summary);
    size_t summaries = 0;
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
      if (line.starts_with("ИТОГО")) ++summaries;
    }
    EXPECT_EQ(summaries, 1u) << result.out.substr(0, 4000);
    const std::string log = program.read("logs/cli.log");
    size_t logged_summaries = 0;
    for (const std::string& line : split_lines(log)) {
      EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
      const size_t date_end = line.find("] ");
      if (date_end != std::string::npos && line.substr(date_end + 2).starts_with("ИТОГО")) ++logged_summaries;
    }
    EXPECT_EQ(logged_summaries, 1u);
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"stdout", result.out},
                                     {"stderr", result.err},
                                     {"cli.log", log},
                                     {"startup.log", program.read("logs/startup.log")}}) {
      for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_FALSE(b < 0x20 && c != '\n' && c != '\t') << name << " holds byte " << int(b);
        if (b < 0x20 && c != '\n' && c != '\t') break;
      }
      EXPECT_FALSE(holds_hidden_char(text)) << name;
    }
    EXPECT_THAT(program.read("logs/startup.log"), Not(HasSubstr("ПАНИКА")));
  }

  ProgramFolder program;
  sber::Settings settings;
};

// --- Through the broker ---

class CliHostileBroker : public CliHostile {
 protected:
  void SetUp() override {
    settings.use_broker = true;
    settings.broker_api_key = "broker-key";
    settings.profiles = {logged_in({ACC, OTHER})};
  }

  void start() {
    broker.start();
    settings.broker_url = broker.base_url();
    save();
  }

  test_support::FakeBroker broker;
};

// The status names the server with terminal codes; the first account's file is refused with a 200 MB body, the
// second one's order answers without end.
TEST_F(CliHostileBroker, ReplyBodiesMakeOneShortLineEachAndNoSummaryOfTheirOwn) {
  broker.get("/api/v1/status",
             {{200, nlohmann::json{{"service", hostile_text()}, {"version", "1\n2"}, {"cert_loaded", true}}.dump()}});
  broker.post("/api/v1/statement", [](const httplib::Request& req, httplib::Response& res) {
    const std::string account = nlohmann::json::parse(req.body)["accountNumber"];
    if (account == OTHER) return test_support::endless_reply(200)(req, res);
    res.set_content(R"({"taskId": 5})", "application/json");
  });
  broker.get(R"(/api/v1/statement/\d+)", {{200, R"({"url": "https://files/1"})"}});
  broker.get("/api/v1/statement/file", test_support::sized_reply(500, size_t{200} << 20, hostile_text(), "text/plain"));
  start();

  const auto result = run();
  EXPECT_EQ(result.exit_code, 1) << result.out.substr(0, 4000) << result.err;
  expect_clean(result, "ИТОГО: скачано 0, пропущено 0, ошибок 2, файлов 0");
  const std::vector<std::string> lines = split_lines(result.out);
  EXPECT_EQ(lines[2], "сервер x\\r\\nИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1\\r\\n\\x1b]0;pwned\\x07\\x1b[2J"
                      "\\x1b[H\\x00 v1\\n2: сертификат загружен");
  EXPECT_THAT(lines, Contains(StartsWith("  ✖ 1/2 [Основной] " + ACC + " за " + DAY +
                                         ": скачивание: HTTP 500 Internal Server Error x\\r\\nИТОГО: скачано 1, "
                                         "пропущено 0, ошибок 0, файлов 1\\r\\n\\x1b]0;pwned\\x07")));
  EXPECT_THAT(lines, Contains("  ✖ 2/2 [Основной] " + OTHER + " за " + DAY + ": заказ выписки: ответ больше 16 МиБ"));
  EXPECT_FALSE(fs::exists(program.dir() / "выписки"));
}

// A status reply without end is reported, and the batch still runs to its summary.
TEST_F(CliHostileBroker, AnEndlessStatusReplyIsOneLine) {
  broker.get("/api/v1/status", test_support::endless_reply(200));
  test_support::serve_broker_statements(broker);
  settings.profiles = {logged_in({ACC})};
  start();
  const auto result = run();
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  expect_clean(result, "ИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1");
  EXPECT_EQ(split_lines(result.out)[2], "статус сервера: статус сервиса: ответ больше 16 МиБ");
}

TEST_F(CliHostileBroker, AHostileTitleAndAccountsStayInsideTheirLines) {
  broker.get("/api/v1/status", {{200, R"({"service":"broker","version":"1","cert_loaded":true})"}});
  test_support::serve_broker_statements(broker);  // refuses the accounts that are not all digits
  settings.profiles = {hostile_login()};
  start();
  const auto result = run();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  expect_clean(result, "ИТОГО: скачано 0, пропущено 0, ошибок 2, файлов 0");
  const std::vector<std::string> lines = split_lines(result.out);
  EXPECT_THAT(lines, Contains("  ✖ 1/2 [" + SHOWN_TITLE + "] 40702810938000012345�[8m за " + DAY +
                              ": заказ выписки: HTTP 500 Internal Server Error no such account"));
  EXPECT_THAT(lines, Contains(StartsWith("  ✖ 2/2 [" + SHOWN_TITLE + "] 4070��txt.exe за ")));
  EXPECT_THAT(program.read("logs/cli.log"), HasSubstr("]   ✖ 1/2 [" + SHOWN_TITLE + "] 40702810938000012345"));
}

// Characters that show nothing or a blank, as an older settings file kept them: a title that looks empty and two
// accounts that look like the first one. Each line shows where they stood, so the three tasks tell apart.
TEST_F(CliHostileBroker, AnInvisibleTitleAndLookalikeAccountsShowWhereTheyDiffer) {
  broker.get("/api/v1/status", {{200, R"({"service":"broker","version":"1","cert_loaded":true})"}});
  test_support::serve_broker_statements(broker);  // refuses the accounts that are not all digits
  sber::Profile login = logged_in({ACC, "4070281093800001234\u20645", ACC + "\u2063\uFE0F"});
  login.title = "\u3164\u3164";
  settings.profiles = {login};
  start();
  const auto result = run();
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  expect_clean(result, "ИТОГО: скачано 1, пропущено 0, ошибок 2, файлов 1");
  const std::vector<std::string> lines = split_lines(result.out);
  for (const std::string& shown :
       {"1/3 [��] " + ACC, std::string("2/3 [��] 4070281093800001234�5"), "3/3 [��] " + ACC + "��"}) {
    EXPECT_THAT(lines, Contains("… " + shown + " за " + DAY + " — запрос...")) << result.out;
  }
  EXPECT_THAT(program.read("logs/cli.log"), HasSubstr("] … 2/3 [��] 4070281093800001234�5 за "));
}

// --- Straight to the bank over mutual TLS ---

// The bank's test host behind a loopback tunnel, as in the other command-line tests of the direct mode, with the
// routes each test gives it.
class CliHostileBank : public CliHostile {
 protected:
  void SetUp() override {
    test_support::write_file(program.dir() / "sber_cert.p12", client_cert.pkcs12("pw"));
    test_support::write_file(program.dir() / "ca.pem", ca.cert_pem());
    settings.use_broker = false;
    settings.sandbox = true;
    settings.profiles = {logged_in({ACC, OTHER})};
  }

  void start() {
    bank.start();
    tunnel = std::make_unique<test_support::TunnelProxy>(bank.port());
    save();
  }

  test_support::ProcessResult run_direct() {
    test_support::RunOptions options;
    // As in the other direct tests: the job thread may still be in its exit when the program ends.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {{"SBER_CERT_PASSWORD", "pw"},
                   {"SBER_CA_CERT", (program.dir() / "ca.pem").string()},
                   {"https_proxy", tunnel->url()},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    return run(options);
  }

  test_support::TestCa ca;
  test_support::TestCert client_cert = ca.issue_client("ООО Ромашка");
  test_support::FakeServer bank{ca.issue_server({test_support::BANK_TEST_HOST}), ca,
                                test_support::ClientCerts::Required};
  std::unique_ptr<test_support::TunnelProxy> tunnel;
};

// The first account's order is refused with a 10 MB body of control characters and a false summary; the second
// one's task answers without end.
TEST_F(CliHostileBank, ReplyBodiesMakeOneShortLineEachAndNoSummaryOfTheirOwn) {
  std::string refusal;
  while (refusal.size() < size_t{10} << 20) refusal += hostile_text();
  bank.get("/fintech/api/v1/statement/files", [refusal](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("accountNumber") == ACC) {
      res.status = 500;
      res.set_content(refusal, "text/plain");
      return;
    }
    res.set_content("7", "application/json");
  });
  bank.get(R"(/fintech/api/v1/statement/tasks-for-download/\d+)", test_support::endless_reply(200));
  start();

  const auto result = run_direct();
  EXPECT_EQ(result.exit_code, 1) << result.out.substr(0, 4000) << result.err;
  expect_clean(result, "ИТОГО: скачано 0, пропущено 0, ошибок 2, файлов 0");
  const std::vector<std::string> lines = split_lines(result.out);
  EXPECT_THAT(lines, Contains(StartsWith("  ✖ 1/2: [Основной] " + ACC + " за " + DAY +
                                         ": /fintech/api/v1/statement/files: HTTP 500 Internal Server Error "
                                         "x\\r\\nИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1\\r\\n")));
  EXPECT_THAT(lines, Contains("  ✖ 2/2: [Основной] " + OTHER + " за " + DAY +
                              ": GET tasks-for-download: ответ больше 16 МиБ"));
  EXPECT_FALSE(fs::exists(program.dir() / "выписки"));
}

TEST_F(CliHostileBank, AHostileTitleAndAccountsStayInsideTheirLines) {
  bank.get("/fintech/api/v1/statement/files", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("no such account", "text/plain");
  });
  settings.profiles = {hostile_login()};
  start();
  const auto result = run_direct();
  EXPECT_EQ(result.exit_code, 1) << result.out.substr(0, 4000) << result.err;
  expect_clean(result, "ИТОГО: скачано 0, пропущено 0, ошибок 2, файлов 0");
  const std::vector<std::string> lines = split_lines(result.out);
  EXPECT_THAT(lines, Contains("  ✖ 1/2: [" + SHOWN_TITLE + "] 40702810938000012345�[8m за " + DAY +
                              ": /fintech/api/v1/statement/files: HTTP 500 Internal Server Error no such account"));
  EXPECT_THAT(lines, Contains(StartsWith("  ✖ 2/2: [" + SHOWN_TITLE + "] 4070��txt.exe за ")));
}

}  // namespace
