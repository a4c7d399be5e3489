// The statement download through the broker, against a fake broker on loopback.

#include <gtest/gtest.h>

#include <filesystem>

#include "bank/broker_client.h"
#include "bank/download.h"
#include "bank/jobs.h"
#include "support/fake_server.h"
#include "support/fast_pauses.h"
#include "support/job_log.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::FakeBroker;
using test_support::Reply;
using test_support::TempDir;

// The account every download here orders. Saved files are named after it.
constexpr const char* kAccount = "40702810938000012345";
constexpr const char* kDate = "2024-02-01";
// A regex route, so polls for any numeric task id reach the same scripted replies.
constexpr const char* kPoll = R"(/api/v1/statement/(\d+))";
// The tasks path passed on when the order reply has no string tasksPath.
const std::string kDefaultTasks = "/fintech/api/v1/statement/tasks-for-download";

// A 200 reply with a binary content type, used for file bodies.
Reply bytes(std::string body) { return Reply{200, std::move(body), "application/octet-stream"}; }

struct Fetched {
  Result<std::vector<fs::path>> result;
  std::vector<std::string> messages;
};

class BrokerStatement : public ::testing::Test {
 protected:
  // The broker is started only on the first call. Routes and recorded requests carry over to later
  // fetches, so request counts add up within a test.
  Fetched fetch() {
    if (broker.port() == 0) broker.start();  // the routes stay as they are for the next fetch
    auto client = broker::BrokerClient::create(broker.base_url(), "key-1");
    EXPECT_TRUE(client.has_value());
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    // The arguments are the progress sink, the bearer token, the account, the day and the output
    // root.
    Fetched run{client->fetch_statement(sber::progress_to(tx), "tok-1", kAccount, kDate, out.path()), {}};
    { auto drop = std::move(tx); }
    run.messages = test_support::drain(rx);
    return run;
  }

  // Counts poll requests: paths under "/api/v1/statement/" other than the file endpoint. The order
  // POST has no trailing slash, so it is not counted.
  size_t poll_count() const {
    size_t n = 0;
    for (const auto& r : broker.requests())
      if (r.path.starts_with("/api/v1/statement/") && r.path != "/api/v1/statement/file") ++n;
    return n;
  }

  test_support::FastPauses pauses;
  FakeBroker broker;
  TempDir out;
};

// The first poll's 425 sends no message. The second reports state A. The third gives the URL. The
// two polls without a URL are each followed by one pause.
TEST_F(BrokerStatement, OrdersPollsDownloadsAndStores) {
  const std::string statement = test_support::sample_statement();
  broker.post("/api/v1/statement", {{200, R"({"taskId": 7, "tasksPath": "/x/tasks"})"}});
  broker.get(kPoll, {{425, "не найдена"}, {200, R"({"state":"A"})"}, {200, R"({"url":"https://files/1"})"}});
  broker.get("/api/v1/statement/file", {bytes(statement)});
  auto run = fetch();

  const fs::path saved = out.path() / "2024-02-01" / "Сбербанк_40702810938000012345.txt";
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(*run.result, std::vector<fs::path>{saved});
  EXPECT_EQ(test_support::read_text(saved), statement);
  EXPECT_EQ(run.messages, (std::vector<std::string>{"TaskCreated: 7", "Progress: банк формирует выписку (A)…",
                                                    "Progress: сохранено: Сбербанк_40702810938000012345.txt"}));
  EXPECT_EQ(pauses.pauses().size(), 2u);

  auto orders = broker.requests_to("/api/v1/statement");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].method, "POST");
  // The order asks for the account and day in 1C format with WINDOWS encoding.
  EXPECT_EQ(json::parse(orders[0].body), (json{{"accountNumber", kAccount},
                                               {"statementDate", kDate},
                                               {"format", "1C"},
                                               {"encoding", "WINDOWS"}}));
  for (const auto& r : broker.requests()) {
    EXPECT_EQ(r.header("X-Api-Key"), "key-1") << r.path;
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1") << r.path;
  }
  // Each of the three polls passes the tasksPath from the order reply as a query value.
  auto polls = broker.requests_to("/api/v1/statement/7");
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.method, "GET");
    ASSERT_EQ(p.query.count("tasksPath"), 1u);
    EXPECT_EQ(p.query.find("tasksPath")->second, "/x/tasks");
  }
  auto files = broker.requests_to("/api/v1/statement/file");
  ASSERT_EQ(files.size(), 1u);
  // The file is fetched through the broker, with the bank's URL as a query value.
  EXPECT_EQ(files[0].query.find("url")->second, "https://files/1");
}

// A numeric tasksPath is treated as missing, so the default is used. The URL goes on untrimmed,
// spaces included. The first poll already gives it, so there is no pause.
TEST_F(BrokerStatement, WithoutTasksPathPollsTheDefaultAndPassesTheAddressUntrimmed) {
  broker.post("/api/v1/statement", {{200, R"({"taskId": 3, "tasksPath": 5})"}});
  broker.get(kPoll, {{200, R"({"url":"  https://files/a b  "})"}});
  broker.get("/api/v1/statement/file", {bytes(test_support::sample_statement())});
  auto run = fetch();
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(broker.requests_to("/api/v1/statement/3")[0].query.find("tasksPath")->second, kDefaultTasks);
  EXPECT_EQ(broker.requests_to("/api/v1/statement/file")[0].query.find("url")->second, "  https://files/a b  ");
  EXPECT_TRUE(pauses.pauses().empty());
}

// An empty string is still a string, so it is passed on instead of the default.
TEST_F(BrokerStatement, AnEmptyTasksPathIsPassedOnAsItIs) {
  broker.post("/api/v1/statement", {{200, R"({"taskId": 3, "tasksPath": ""})"}});
  broker.get(kPoll, {{200, R"({"url":"https://f"})"}});
  broker.get("/api/v1/statement/file", {bytes(test_support::sample_statement())});
  ASSERT_TRUE(fetch().result.has_value());
  EXPECT_EQ(broker.requests_to("/api/v1/statement/3")[0].query.find("tasksPath")->second, "");
}

// taskId must be a non-negative integer. A string, a negative, a fraction, a missing key and an
// array are each rejected, and the error quotes the whole reply. Each case gets its own broker so
// that replies do not carry over.
TEST_F(BrokerStatement, TheTaskNumberMustBeANonNegativeInteger) {
  for (std::string reply : {R"({"taskId":"123"})", R"({"taskId":-1})", R"({"taskId":1.5})", R"({"id":1})", "[1]"}) {
    FakeBroker b;
    b.post("/api/v1/statement", {{200, reply}});
    b.start();
    auto client = broker::BrokerClient::create(b.base_url(), "k");
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    auto got = client->fetch_statement(sber::progress_to(tx), "t", kAccount, kDate, out.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "заказ выписки: нет taskId в ответе: " + reply);
    EXPECT_FALSE(rx.try_recv().has_value()) << "nothing is sent before a task number";
  }
}

// The single 404 reply repeats for every poll. After each of the 90 polls comes one 2-second
// pause, 180 s in all, which is the three minutes in the text. Polls that are not found send no
// progress.
TEST_F(BrokerStatement, NinetyNotFoundPollsWaitSilentlyThenGiveUp) {
  broker.post("/api/v1/statement", {{200, R"({"taskId": 9})"}});
  broker.get(kPoll, {{404, "нет"}});
  auto run = fetch();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(),
            "банк не отдал файл за 3 минуты (последнее состояние: нет ответа). На тестовой песочнице экспорт файлов "
            "часто не формируется — проверьте на промышленном контуре");
  EXPECT_EQ(run.messages, std::vector<std::string>{"TaskCreated: 9"});
  EXPECT_EQ(poll_count(), 90u);
  EXPECT_EQ(pauses.pauses(), std::vector<std::chrono::milliseconds>(90, std::chrono::seconds(2)));
}

// The replies run A, empty, B, then 7 repeated. An empty or non-string state gives the plain
// message without brackets. The timeout names B, the last non-empty state. That makes 91 messages:
// TaskCreated plus one for each of the 90 polls.
TEST_F(BrokerStatement, TheTimeOutNamesTheLastStateNamed) {
  broker.post("/api/v1/statement", {{200, R"({"taskId": 9})"}});
  broker.get(kPoll, {{200, R"({"state":"A"})"}, {200, R"({"state":""})"}, {200, R"({"state":"B"})"},
                     {200, R"({"state":7})"}});
  auto run = fetch();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_NE(run.result.error().find("(последнее состояние: B)"), std::string::npos) << run.result.error();
  ASSERT_EQ(run.messages.size(), 91u);
  EXPECT_EQ(run.messages[1], "Progress: банк формирует выписку (A)…");
  EXPECT_EQ(run.messages[2], "Progress: банк формирует выписку…");
  EXPECT_EQ(run.messages[3], "Progress: банк формирует выписку (B)…");
  EXPECT_EQ(run.messages[4], "Progress: банк формирует выписку…");
  EXPECT_EQ(poll_count(), 90u);
}

// Each stage has its own label: the order, the poll for the file link, then the download. A 401 at
// any stage gives the key-rejection text.
TEST_F(BrokerStatement, FailuresEndTheDownloadWithTheirTexts) {
  struct Case {
    std::vector<Reply> order, poll, file;
    std::string error;
  } cases[] = {
      {{{401, "no"}}, {}, {}, "заказ выписки: брокер отклонил X-Api-Key (401)"},
      {{{500, "oops"}}, {}, {}, "заказ выписки: HTTP 500 Internal Server Error oops"},
      {{{200, R"({"taskId":1})"}}, {{500, "down"}}, {}, "ссылка на файл: HTTP 500 Internal Server Error down"},
      {{{200, R"({"taskId":1})"}}, {{200, R"({"url":"https://f"})"}}, {{503, "later"}},
       "скачивание: HTTP 503 Service Unavailable later"},
      {{{200, R"({"taskId":1})"}}, {{200, R"({"url":"https://f"})"}}, {{401, ""}},
       "скачивание: брокер отклонил X-Api-Key (401)"},
  };
  for (const auto& c : cases) {
    FakeBroker b;
    b.post("/api/v1/statement", c.order);
    if (!c.poll.empty()) b.get(kPoll, c.poll);
    if (!c.file.empty()) b.get("/api/v1/statement/file", c.file);
    b.start();
    auto client = broker::BrokerClient::create(b.base_url(), "k");
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    auto got = client->fetch_statement(sber::progress_to(tx), "t", kAccount, kDate, out.path());
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // The failed runs leave the shared output folder empty.
  EXPECT_TRUE(fs::is_empty(out.path())) << "a failed download writes nothing";
}

// Unreadable JSON gets the short labels "заказ: " for the order and "ссылка: " for the poll. These
// are not the longer HTTP labels.
TEST_F(BrokerStatement, UnreadableRepliesGiveTheJsonLabels) {
  {
    FakeBroker b;
    b.post("/api/v1/statement", {{200, "<html>"}});
    b.start();
    auto got = broker::BrokerClient::create(b.base_url(), "k")->fetch_statement(
        sber::progress_to(platform::channel<sber::JobMsg>().first), "t", kAccount, kDate, out.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("заказ: ")) << got.error();
  }
  {
    FakeBroker b;
    b.post("/api/v1/statement", {{200, R"({"taskId":1})"}});
    b.get(kPoll, {{200, "<html>"}});
    b.start();
    auto got = broker::BrokerClient::create(b.base_url(), "k")->fetch_statement(
        sber::progress_to(platform::channel<sber::JobMsg>().first), "t", kAccount, kDate, out.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("ссылка: ")) << got.error();
  }
}

// Nothing is expected to listen on localhost port 1, so the order send fails under the order's
// label.
TEST_F(BrokerStatement, ASendFailureNamesTheLabel) {
  auto client = broker::BrokerClient::create("http://localhost:1", "k");
  ASSERT_TRUE(client.has_value());
  auto got = client->fetch_statement(sber::progress_to(platform::channel<sber::JobMsg>().first), "t", kAccount,
                                     kDate, out.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("заказ выписки: ")) << got.error();
}

// Whatever the broker hands on in place of a statement fails the download: an empty body writes nothing, other
// bytes are kept under a name that no statement has, and a statement stored earlier stays as it was.
TEST_F(BrokerStatement, NoStatementIsNoSuccessAndLeavesTheStoredStatementAlone) {
  // The stored statement must keep its contents, and it must still be the one found for the day,
  // through all four cases.
  const std::string statement = test_support::sample_statement();
  const std::string zip_without_statement = test_support::ZipWriter().stored("report.pdf", "%PDF-1.4").bytes();
  struct Case {
    const char* what;
    std::string body;
    std::string kept;  // the file it is kept as; none for an empty body
  } cases[] = {
      {"an empty body", "", ""},
      {"an HTML error page", "<html><body>502 Bad Gateway</body></html>", "Сбербанк_40702810938000012345.не_выписка.txt"},
      {"a JSON error", R"({"error": "statement not ready"})", "Сбербанк_40702810938000012345.не_выписка.txt"},
      {"an archive without a statement", zip_without_statement, "Сбербанк_40702810938000012345.не_выписка.zip"},
  };
  const fs::path stored = out.path() / kDate / "Сбербанк_40702810938000012345.txt";
  fs::create_directories(out.path() / kDate);
  test_support::write_text(stored, statement);
  const Case* current = nullptr;
  broker.post("/api/v1/statement", {{200, R"({"taskId":1})"}});
  broker.get(kPoll, {{200, R"({"url":"https://f"})"}});
  // The handler reads current on each request, so one route serves the body of whichever case is
  // running.
  broker.get("/api/v1/statement/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(current->body, "application/octet-stream");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current = &c;
    auto run = fetch();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), c.kept.empty() ? "получен пустой файл, ничего не сохранено"
                                                 : "получен файл без 1C-выписки, сохранён как " + c.kept);
    if (!c.kept.empty()) {
      EXPECT_EQ(test_support::read_text(out.path() / kDate / c.kept), c.body);
    }
    EXPECT_EQ(run.messages, std::vector<std::string>{"TaskCreated: 1"}) << "nothing is reported as saved";
    EXPECT_EQ(test_support::read_text(stored), statement);
    EXPECT_EQ(sber::find_existing_statement(out.path(), kDate, kAccount), stored);
  }
  // The HTML and JSON cases are kept under the same .txt name. Only the stored statement and two
  // kept files remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path() / kDate), fs::directory_iterator()), 3)
      << "the statement and the two kept files";
}

// A body that starts like a ZIP but is not an archive fails with the archive-open error. Neither a
// kept copy nor a date folder is written.
TEST_F(BrokerStatement, AnUnreadableArchiveFailsWithTheIntakeTextAndWritesNothing) {
  broker.post("/api/v1/statement", {{200, R"({"taskId":1})"}});
  broker.get(kPoll, {{200, R"({"url":"https://f"})"}});
  broker.get("/api/v1/statement/file", {bytes("PK but no archive")});
  auto run = fetch();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(run.result.error().starts_with("не удалось открыть архив: ")) << run.result.error();
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A file without a statement that cannot be kept: the text says that nothing was saved, and why.
TEST_F(BrokerStatement, AFileWithoutAStatementThatCannotBeKeptSaysNothingWasSaved) {
  broker.post("/api/v1/statement", {{200, R"({"taskId":1})"}});
  broker.get(kPoll, {{200, R"({"url":"https://f"})"}});
  broker.get("/api/v1/statement/file", {bytes("<html>error</html>")});
  // A regular file sits where the date folder should go, so the folder cannot be created.
  test_support::write_text(out.path() / kDate, "a file where the date folder belongs");
  auto run = fetch();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(run.result.error().starts_with("получен файл без 1C-выписки, ничего не сохранено: не удалось создать "
                                             "папку " + (out.path() / kDate).string() + ": "))
      << run.result.error();

  // A directory now takes the kept file's name, so the folder exists but the copy cannot be
  // written.
  fs::remove(out.path() / kDate);
  fs::create_directories(out.path() / kDate / "Сбербанк_40702810938000012345.не_выписка.txt");
  run = fetch();
  ASSERT_FALSE(run.result.has_value());
  EXPECT_TRUE(run.result.error().starts_with("получен файл без 1C-выписки, ничего не сохранено: не удалось "
                                             "сохранить: "))
      << run.result.error();
}

}  // namespace
