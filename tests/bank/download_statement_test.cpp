// The statement download of the direct bank API for one account and date, against the fake bank over real mutual
// TLS, with the polling pauses made instant.

#include <gtest/gtest.h>

#include <filesystem>

#include "bank/client.h"
#include "bank/download.h"
#include "bank/jobs.h"
#include "platform/files.h"
#include "store/intake.h"
#include "support/bank_setup.h"
#include "support/fast_pauses.h"
#include "support/job_log.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test_support::Reply;

// A 20-digit account number; stored file names are built from it.
constexpr const char* kAccount = "40702810938000012345";
constexpr const char* kDate = "2024-02-01";
constexpr const char* kOrderV1 = "/fintech/api/v1/statement/files";
constexpr const char* kOrderV2 = "/fintech/api/v2/statement/files";
// The poll paths are regular expressions with a digits group, so one handler answers the poll for
// any task number.
constexpr const char* kTasksV1 = R"(/fintech/api/v1/statement/tasks-for-download/(\d+))";
constexpr const char* kTasksV2 = R"(/fintech/api/v2/statement/tasks-for-download/(\d+))";

// Plain-text replies carry the file address; bytes replies carry the statement file itself.
Reply text(std::string body, int status = 200) { return Reply{status, std::move(body), "text/plain"}; }
Reply bytes(std::string body) { return Reply{200, std::move(body), "application/octet-stream"}; }

class DirectDownload : public ::testing::Test {
 protected:
  // The download's result together with every progress message the job sent, in order.
  struct Outcome {
    Result<std::vector<fs::path>> result;
    Lines messages;
  };

  void SetUp() override { setup.bank.start(); }

  // The poll reply gives the file as a full address on the fake bank, so the address is built from
  // its base URL.
  std::string file_url(const std::string& name = "1") const { return setup.bank.base_url() + "/files/" + name; }

  // The usual way to the file: the order is taken by version 1, the first poll names the file.
  void serve_file(Reply file) {
    setup.bank.get(kOrderV1, {{200, R"({"id": 5})"}});
    // The first poll already names the file, so the download makes no pause.
    setup.bank.get(kTasksV1, {text(file_url())});
    setup.bank.get("/files/1", {std::move(file)});
  }

  // The usual way to the file, whose body is what `body` holds when the file is fetched.
  void serve_file_of(const std::string& body) {
    // The order reply here is a bare number instead of an object with an id.
    setup.bank.get(kOrderV1, {{200, "5"}});
    setup.bank.get(kTasksV1, {text(file_url())});
    // The handler holds a reference to body and reads it on each request, so a test can change the
    // content between downloads; the string must outlive the registration.
    setup.bank.get("/files/1", [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }

  Outcome download(const std::string& account = kAccount, const std::string& token = "test-token") {
    auto client = setup.client(token);
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    // Messages are queued on the channel while the download runs and are read only after it
    // returns.
    Outcome outcome{client.download_statement(sber::progress_to(tx), account, kDate, out.path()), {}};
    { auto drop = std::move(tx); }
    outcome.messages = test_support::drain(rx);
    return outcome;
  }

  // Counts polls of one API version by path prefix, for any task number.
  size_t polls(const std::string& version = "v1") const {
    size_t n = 0;
    for (const auto& r : setup.bank.requests())
      if (r.path.starts_with("/fintech/api/" + version + "/statement/tasks-for-download/")) ++n;
    return n;
  }

  // Statements are filed under <output>/<date>/<name>.
  std::string stored(const std::string& name) const { return (out.path() / kDate / name).string(); }

  // Records each polling pause instead of sleeping, so the tests can check the pauses without
  // waiting for them.
  test_support::FastPauses pauses;
  test_support::BankSetup setup;
  test_support::TempDir out;
};

TEST_F(DirectDownload, FallsBackToVersionTwoAfterA404AndStoresTheStatement) {
  const std::string statement = test_support::sample_statement();
  setup.bank.get(kOrderV1, {{404, "no such path"}});
  // Only a 404 on the version 1 order leads to version 2; here the task id arrives as a string
  // under "taskId".
  setup.bank.get(kOrderV2, {{200, R"({"taskId": "123"})"}});
  // Spaces and the line break around the address are ignored.
  setup.bank.get(kTasksV2, {text("  " + file_url() + "\n")});
  setup.bank.get("/files/1", {bytes(statement)});
  auto got = download();

  const std::string saved = stored("Сбербанк_40702810938000012345.txt");
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  EXPECT_EQ(*got.result, std::vector<fs::path>{saved});
  EXPECT_EQ(test_support::read_text(saved), statement);
  // After a stored statement, the date folder holds that one file and no kept copy beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path() / kDate), fs::directory_iterator()), 1)
      << "no fallback file next to a stored statement";
  EXPECT_EQ(got.messages, (Lines{"Progress: запрос выписки в банке...", "TaskCreated: 123",
                                 "Progress: банк формирует выписку...", "Progress: скачивание файла...",
                                 "Progress: сохранено: Сбербанк_40702810938000012345.txt"}));
  EXPECT_TRUE(pauses.pauses().empty()) << "a ready file is fetched at once";

  auto requests = setup.bank.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, kOrderV1);
  EXPECT_EQ(requests[1].path, kOrderV2);
  EXPECT_EQ(requests[2].path, "/fintech/api/v2/statement/tasks-for-download/123");
  EXPECT_EQ(requests[3].path, "/files/1");
  for (int i : {0, 1}) {
    const auto& q = requests[i].query;
    // Exactly four query parameters: account, date, the 1C format and the WINDOWS encoding.
    EXPECT_EQ(q.size(), 4u);
    EXPECT_EQ(q.find("accountNumber")->second, kAccount);
    EXPECT_EQ(q.find("statementDate")->second, kDate);
    EXPECT_EQ(q.find("format")->second, "1C");
    EXPECT_EQ(q.find("encoding")->second, "WINDOWS");
  }
  for (int i : {0, 1, 2}) EXPECT_EQ(requests[i].header("Authorization"), "Bearer test-token");
  // The bearer token goes only to the API; the file address is fetched without it.
  EXPECT_FALSE(requests[3].has_header("Authorization")) << "the file request carries no bearer token";
  // Every request, the file fetch included, is made with the client certificate over mutual TLS.
  for (const auto& r : requests) EXPECT_EQ(r.client_cn, test_support::CLIENT_CERT_CN) << r.path;
}

TEST_F(DirectDownload, AnotherOrderStatusStopsWithoutTryingVersionTwo) {
  // Any order failure other than 404 ends the download without asking version 2.
  setup.bank.get(kOrderV1, {{500, "boom"}});
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error(), "/fintech/api/v1/statement/files: HTTP 500 Internal Server Error boom");
  EXPECT_EQ(got.messages, Lines{"Progress: запрос выписки в банке..."});
  EXPECT_TRUE(setup.bank.requests_to(kOrderV2).empty());
}

// A reply that announces a body and breaks off: the request's reply cannot be received.
void broken_reply(const httplib::Request&, httplib::Response& res) {
  // The provider announces a 64-byte body and returns false at once, so the connection ends with
  // no body and the client gets a send error instead of a reply.
  res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
}

TEST_F(DirectDownload, AnUnsentFirstOrderGivesWayToTheSecondOrdersText) {
  setup.bank.get(kOrderV1, broken_reply);
  setup.bank.get(kOrderV2, {{404, "nope"}});
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  // A failed send on version 1 moves on to version 2, and then version 2's own status text is the
  // error.
  EXPECT_EQ(got.result.error(), "/fintech/api/v2/statement/files: HTTP 404 Not Found nope");
  // The version 1 order is not repeated after its failed send.
  EXPECT_EQ(setup.bank.requests_to(kOrderV1).size(), 1u);
}

TEST_F(DirectDownload, BothOrdersUnsentGiveTheSecondSendText) {
  setup.bank.get(kOrderV1, broken_reply);
  setup.bank.get(kOrderV2, broken_reply);
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  // When both sends fail, the error is version 2's send error, with the "GET " prefix.
  EXPECT_TRUE(got.result.error().starts_with("GET /fintech/api/v2/statement/files: ")) << got.result.error();
}

TEST_F(DirectDownload, ReadsTheTaskNumberInEveryAcceptedForm) {
  struct Case {
    std::string account, reply;
    // Accepted: a JSON string whose text is itself a quoted number, a number, a "+" sign and
    // spaces inside a string, and the keys id, taskId and task_id. A negative id is passed over
    // for taskId; "-12" and 1.5 are refused.
    std::optional<uint64_t> task;  // none: the download fails with the reply in its text
  } cases[] = {
      {"a1", R"("\"77\"")", 77},     {"a2", R"({"id": -5, "taskId": 9})", 9},
      {"a3", R"({"id": 1.5})", {}},  {"a4", "12", 12},
      {"a5", R"("+12")", 12},        {"a6", R"("-12")", {}},
      {"a7", R"({"task_id": " 41 "})", 41},
  };
  // The handlers read the current case when a request arrives, so one registration serves every
  // case.
  const Case* current = nullptr;
  setup.bank.get(kOrderV1, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(current->reply, "application/json");
  });
  setup.bank.get(kTasksV1, {text(file_url())});
  setup.bank.get("/files/1", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(test_support::sample_statement({.account = current->account}), "application/octet-stream");
  });
  for (const auto& c : cases) {
    current = &c;
    auto got = download(c.account);
    if (c.task) {
      ASSERT_TRUE(got.result.has_value()) << c.reply << ": " << got.result.error();
      EXPECT_EQ(got.messages.at(1), "TaskCreated: " + std::to_string(*c.task)) << c.reply;
      // The poll is the next-to-last request, just before the file fetch, and uses the task number
      // read from the reply.
      EXPECT_EQ(setup.bank.requests().at(setup.bank.requests().size() - 2).path,
                "/fintech/api/v1/statement/tasks-for-download/" + std::to_string(*c.task));
    } else {
      ASSERT_FALSE(got.result.has_value()) << c.reply;
      // The error quotes the reply as re-serialised JSON, so the expected text is built with the
      // same parse and dump.
      EXPECT_EQ(got.result.error(), "/fintech/api/v1/statement/files: не удалось найти id задачи в ответе: " +
                                        nlohmann::json::parse(c.reply).dump());
      EXPECT_EQ(got.messages, Lines{"Progress: запрос выписки в банке..."});
    }
  }
}

TEST_F(DirectDownload, AnOrderReplyThatIsNotJsonNamesThePath) {
  setup.bank.get(kOrderV1, {text("<html>")});
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  // An order reply that is not JSON fails, and the error starts with the order path.
  EXPECT_TRUE(got.result.error().starts_with("/fintech/api/v1/statement/files: ")) << got.result.error();
}

TEST_F(DirectDownload, FindsTheFileAddressInEveryWrittenForm) {
  const std::string url = file_url();
  // Accepted forms: a JSON string with spaces around the address, and the keys link, href and
  // downloadUrl. A url holding only blanks is passed over for href.
  const std::string forms[] = {
      "\"  " + url + "  \"",
      R"({"link": ")" + url + R"("})",
      R"({"href": ")" + url + R"("})",
      R"({"downloadUrl": ")" + url + R"("})",
      R"({"url": "   ", "href": " )" + url + R"( "})",
  };
  std::string poll_body;  // what the bank answers to the next poll
  setup.bank.get(kOrderV1, {{200, "5"}});
  setup.bank.get(kTasksV1, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(poll_body, "application/json");
  });
  setup.bank.get("/files/1", {bytes(test_support::sample_statement())});
  for (const auto& form : forms) {
    poll_body = form;
    auto got = download();
    ASSERT_TRUE(got.result.has_value()) << form << ": " << got.result.error();
    EXPECT_EQ(setup.bank.requests().back().path, "/files/1") << form;
  }
  // Exactly one file fetch per form: no address form costs an extra request.
  EXPECT_EQ(setup.bank.requests_to("/files/1").size(), std::size(forms));
}

TEST_F(DirectDownload, AKeyAddressIsTakenWithoutTheHttpTest) {
  setup.bank.get(kOrderV1, {{200, "5"}});
  // An address taken from a key is used without checking that it starts with http, so this
  // relative path with a space inside is fetched and fails.
  setup.bank.get(kTasksV1, {{200, R"({"url": "  /files/1 2  "})"}});
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  EXPECT_TRUE(got.result.error().starts_with("скачивание файла: ")) << got.result.error();
  // The failure comes after the fetch began, so no saved message follows.
  EXPECT_EQ(got.messages.back(), "Progress: скачивание файла...");
}

TEST_F(DirectDownload, SixtyOneNotFoundRepliesGiveUp) {
  setup.bank.get(kOrderV1, {{200, "5"}});
  setup.bank.get(kTasksV1, {{404, ""}});
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  // Not-found polls stop after the 61st poll; the limit of 60 polls at 2 s each is named as "2
  // минуты".
  EXPECT_EQ(got.result.error(), "выписка не сформирована за 2 минуты — попробуйте позже.");
  Lines expected{"Progress: запрос выписки в банке...", "TaskCreated: 5", "Progress: банк формирует выписку..."};
  // Each not-found poll reports the time waited so far: poll n shows 2·n seconds, from 2 up to
  // 120.
  for (int n = 1; n <= 60; ++n) expected.push_back("Progress: выписка формируется... " + std::to_string(2 * n) + " с");
  EXPECT_EQ(got.messages, expected);
  EXPECT_EQ(polls(), 61u);
  EXPECT_EQ(pauses.pauses(), std::vector<std::chrono::milliseconds>(60, std::chrono::seconds(2)));
}

TEST_F(DirectDownload, NinetyOneNotReadyRepliesGiveUpNamingTheState) {
  setup.bank.get(kOrderV1, {{200, "5"}});
  setup.bank.get(kTasksV1, {{200, R"({"state": "IN_PROGRESS"})"}});
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  // Not-ready replies stop after the 91st poll (90 × 2 s gives "3 минуты"), and the error names
  // the last state reported.
  EXPECT_EQ(got.result.error(), "файл не сформирован за 3 минуты (состояние IN_PROGRESS)");
  ASSERT_EQ(got.messages.size(), 3u + 90u);
  for (size_t i = 3; i < got.messages.size(); ++i)
    EXPECT_EQ(got.messages[i], "Progress: банк формирует выписку (IN_PROGRESS)…");
  EXPECT_EQ(polls(), 91u);
}

TEST_F(DirectDownload, BothKindsOfWaitingShareOneCounter) {
  // 50 not-ready replies with no state come first; after that the handler keeps answering 404.
  std::vector<Reply> replies(50, Reply{200, "{}"});
  replies.push_back(Reply{404, ""});
  setup.bank.get(kOrderV1, {{200, "5"}});
  setup.bank.get(kTasksV1, replies);
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error(), "выписка не сформирована за 2 минуты — попробуйте позже.");
  // The 50 not-ready replies and the 404s add to one counter: 50 + 11 = 61 ends the wait under the
  // not-found text.
  EXPECT_EQ(polls(), 61u) << "the 11th not-found reply brings the counter to 61";
  EXPECT_EQ(got.messages[3], "Progress: банк формирует выписку…");
  // Message 53 answers poll 51, so it shows 2 × 51 = 102 seconds.
  EXPECT_EQ(got.messages[53], "Progress: выписка формируется... 102 с");
  EXPECT_EQ(got.messages.back(), "Progress: выписка формируется... 120 с");
}

TEST_F(DirectDownload, WaitingRepliesOfEveryKindThenTheFile) {
  setup.bank.get(kOrderV1, {{200, "5"}});
  // A numeric state shows no state name even with a status present; a status alone is named; 425
  // and a 500 saying the task is not found are counted as not-found waits; a blank body is a plain
  // wait.
  setup.bank.get(kTasksV1, {Reply{200, R"({"state": 3, "status": "CREATED"})"},
                            Reply{200, R"({"status": "CREATED"})"},
                            Reply{425, ""},
                            Reply{500, "задача не найдена", "text/plain; charset=utf-8"},
                            Reply{200, "   "},
                            text(file_url())});
  setup.bank.get("/files/1", {bytes(test_support::sample_statement())});
  auto got = download();
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  EXPECT_EQ(got.messages, (Lines{"Progress: запрос выписки в банке...", "TaskCreated: 5",
                                 "Progress: банк формирует выписку...", "Progress: банк формирует выписку…",
                                 "Progress: банк формирует выписку (CREATED)…",
                                 "Progress: выписка формируется... 6 с", "Progress: выписка формируется... 8 с",
                                 "Progress: банк формирует выписку…", "Progress: скачивание файла...",
                                 "Progress: сохранено: Сбербанк_40702810938000012345.txt"}));
  // Five waiting replies mean five pauses before the sixth poll brings the address.
  EXPECT_EQ(pauses.pauses().size(), 5u);
}

TEST_F(DirectDownload, FailuresEndTheDownloadWithTheirTexts) {
  struct Case {
    Reply poll, file;
    std::string error;
  } cases[] = {
      {Reply{503, "busy"}, {}, "tasks-for-download: HTTP 503 Service Unavailable busy"},
      {Reply{495, ""}, {},
       "tasks-for-download: банк требует клиентский TLS-сертификат (mTLS).\nЗакажите сертификат в личном кабинете "
       "СберБизнес (раздел Sber API), сохраните файл как\nsber_cert.p12 рядом с программой и задайте пароль в "
       "SBER_CERT_PASSWORD."},
      {text("FILE"), Reply{404, "gone"}, "скачивание: HTTP 404 Not Found"},
  };
  const Case* current = nullptr;
  setup.bank.get(kOrderV1, {{200, "5"}});
  setup.bank.get(kTasksV1, [&](const httplib::Request&, httplib::Response& res) {
    res.status = current->poll.status;
    // The word "FILE" makes the poll handler answer with the address of /files/missing, which the
    // second handler answers.
    res.set_content(current->poll.body == "FILE" ? file_url("missing") : current->poll.body, "text/plain");
  });
  setup.bank.get("/files/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = current->file.status;
    res.set_content(current->file.body, "text/plain");
  });
  for (const auto& c : cases) {
    current = &c;
    auto got = download();
    ASSERT_FALSE(got.result.has_value()) << c.error;
    EXPECT_EQ(got.result.error(), c.error);
  }
  // None of the failures writes anything under the output folder.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(DirectDownload, WithoutTokensNothingIsSent) {
  // A token of blanks counts as no login: no message is sent and the fake bank receives no
  // request.
  auto got = download(kAccount, "   ");
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error(),
            "токены не заданы — вставьте access_token из ЛК Sber API или пройдите авторизацию.");
  EXPECT_TRUE(got.messages.empty());
  EXPECT_TRUE(setup.bank.requests().empty());
}

// What the bank may send with a 2xx status in place of a statement.
struct NotAStatement {
  const char* what;
  std::string body;
  // Only an archive is kept as .zip; every other body is kept as .txt.
  const char* ext;  // of the file it is kept as
};

std::vector<NotAStatement> not_statements() {
  return {
      {"an HTML error page", "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>", "txt"},
      {"a JSON error", R"({"cause": "ACCOUNT_NOT_FOUND", "message": "Счёт не найден"})", "txt"},
      {"a PDF", "%PDF-1.4 a report", "txt"},
      {"an archive without a statement", test_support::ZipWriter().stored("report.pdf", "%PDF-1.4").bytes(), "zip"},
      {"blanks alone", " \r\n", "txt"},
  };
}

// Bytes that hold no statement are kept beside the statements under a name that is none of theirs, and the
// download fails naming that file: nothing counts as that day's statement.
TEST_F(DirectDownload, BytesWithoutAStatementAreKeptAsNoStatementAndFail) {
  const NotAStatement* current = nullptr;
  setup.bank.get(kOrderV1, {{200, "5"}});
  setup.bank.get(kTasksV1, {text(file_url())});
  setup.bank.get("/files/1", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(current->body, "application/octet-stream");
  });
  for (const NotAStatement& c : not_statements()) {
    SCOPED_TRACE(c.what);
    current = &c;
    // The date folder is emptied for each case, so the one-file count below sees only this case's
    // kept file.
    fs::remove_all(out.path() / kDate);
    auto got = download();
    const std::string name = std::string("Сбербанк_") + kAccount + ".не_выписка." + c.ext;
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), "получен файл без 1C-выписки, сохранён как " + name);
    EXPECT_EQ(test_support::read_text(stored(name)), c.body);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path() / kDate), fs::directory_iterator()), 1);
    // The kept file is not found as the day's statement, so a later run asks for that day again.
    EXPECT_EQ(sber::find_existing_statement(out.path(), kDate, kAccount), std::nullopt)
        << "the day is asked for again";
    EXPECT_EQ(got.messages.back(), "Progress: скачивание файла...") << "nothing is reported as saved";
  }
}

TEST_F(DirectDownload, AnEmptyFileFailsAndWritesNothing) {
  serve_file(bytes(""));
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  // An empty file writes nothing at all, not even a kept copy.
  EXPECT_EQ(got.result.error(), "получен пустой файл, ничего не сохранено");
  EXPECT_TRUE(fs::is_empty(out.path()));
  EXPECT_EQ(got.messages.back(), "Progress: скачивание файла...");
}

// A statement stored earlier (by a download or from the mail) stays byte for byte whatever comes in its place;
// a file kept as no statement before is replaced by the newer one.
TEST_F(DirectDownload, AStoredStatementIsNeverTouchedByWhatIsNoStatement) {
  const std::string statement = test_support::sample_statement();
  const fs::path kept_statement = stored("Сбербанк_40702810938000012345.txt");
  const fs::path kept_junk = stored("Сбербанк_40702810938000012345.не_выписка.txt");
  fs::create_directories(out.path() / kDate);
  test_support::write_text(kept_statement, statement);
  test_support::write_text(kept_junk, "an older error page");
  setup.bank.get(kOrderV1, {{200, "5"}});
  setup.bank.get(kTasksV1, {text(file_url())});
  // The first download gets an HTML page and the second an empty file.
  setup.bank.get("/files/1", {bytes("<html>error</html>"), bytes("")});
  for (const char* error : {"получен файл без 1C-выписки, сохранён как Сбербанк_40702810938000012345.не_выписка.txt",
                            "получен пустой файл, ничего не сохранено"}) {
    auto got = download();
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), error);
    EXPECT_EQ(test_support::read_text(kept_statement), statement);
    // The HTML page replaces the older kept copy; the empty reply then leaves that copy as it was.
    EXPECT_EQ(test_support::read_text(kept_junk), "<html>error</html>");
  }
  // After both failures, the day's statement is still the one found for the day.
  EXPECT_EQ(sber::find_existing_statement(out.path(), kDate, kAccount), kept_statement);
}

// An account too long for a file name: the kept file gets the intake's shortened name with the mark before the
// extension, which the next batch does not take for a statement.
TEST_F(DirectDownload, TheKeptFileOfALongAccountGetsAShortenedName) {
  serve_file(bytes("%PDF-1.4 a report"));
  // 300 digits make a name longer than the platform allows, so the intake's shortened name is
  // used.
  const std::string account(300, '4');
  auto got = download(account);
  const std::string name = mail::not_statement_file_name("Сбербанк", account, "txt");
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error(), "получен файл без 1C-выписки, сохранён как " + name);
  // The shortened name has a '~' followed by 16 characters and then the ".не_выписка.txt" ending.
  EXPECT_TRUE(name.ends_with("~" + name.substr(name.find('~') + 1, 16) + ".не_выписка.txt")) << name;
  EXPECT_LE(name.size(), platform::MAX_WRITTEN_NAME_BYTES);
  EXPECT_EQ(test_support::read_text(stored(name)), "%PDF-1.4 a report");
  EXPECT_EQ(sber::find_existing_statement(out.path(), kDate, account), std::nullopt);
}

// The file cannot be kept: the text says that nothing was saved, and why.
TEST_F(DirectDownload, AFileWithoutAStatementThatCannotBeKeptSaysNothingWasSaved) {
  const fs::path junk = stored("Сбербанк_40702810938000012345.не_выписка.txt");
  // A folder standing where the kept file should be written makes the write fail.
  fs::create_directories(junk);  // a folder where the file belongs
  serve_file(bytes("<html>error</html>"));
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  EXPECT_TRUE(got.result.error().starts_with(
      "получен файл без 1C-выписки, ничего не сохранено: не удалось сохранить файл: "))
      << got.result.error();
  // The folder is not replaced, and nothing else appears in the date folder.
  EXPECT_TRUE(fs::is_directory(junk));
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path() / kDate), fs::directory_iterator()), 1);
}

TEST_F(DirectDownload, AnArchiveThatCannotBeOpenedFailsWithTheIntakeText) {
  // Bytes starting with "PK" are opened as an archive, and the intake's error is returned as it
  // is.
  serve_file(bytes("PK this is no archive"));
  auto got = download();
  ASSERT_FALSE(got.result.has_value());
  EXPECT_TRUE(got.result.error().starts_with("не удалось открыть архив: ")) << got.result.error();
  EXPECT_TRUE(fs::is_empty(out.path())) << "no fallback after an intake error";
}

// A statement that does not tell its day or its account is filed under the day and the account asked for, never
// under today.
TEST_F(DirectDownload, AStatementThatDoesNotSayIsFiledUnderTheAskedDayAndAccount) {
  using test_support::sample_statement;
  const std::string unnamed = sample_statement({.account = "", .date_from = ""});
  struct Case {
    const char* what;
    std::string account, body;
  } cases[] = {
      {"no ДатаНачала", kAccount, sample_statement({.date_from = ""})},
      {"ДатаНачала in another form", kAccount, sample_statement({.date_from = "2024-02-01"})},
      {"no РасчСчет, an account not of 20 digits", "40702", sample_statement({.account = ""})},
      {"an archive of a statement that says neither", kAccount,
       test_support::ZipWriter().deflated("a.txt", unnamed).bytes()},
  };
  std::string body;
  // The handler reads body on each request, so assigning to body in the loop changes what the next
  // download gets.
  serve_file_of(body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    body = c.body;
    // The whole output is cleared each time, so the count below checks that exactly one date
    // folder is created.
    fs::remove_all(out.path());
    auto got = download(c.account);
    const std::string path = stored("Сбербанк_" + c.account + ".txt");
    ASSERT_TRUE(got.result.has_value()) << got.result.error();
    EXPECT_EQ(*got.result, std::vector<fs::path>{path});
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1) << "one date folder";
    EXPECT_EQ(sber::find_existing_statement(out.path(), kDate, c.account), path);
  }
}

// A reply for another day or another account is no statement of the task: it is kept aside whole, the task fails
// naming what came, and the statements stored before stay byte for byte.
TEST_F(DirectDownload, AReplyOfAnotherDayOrAccountIsKeptAsideWhole) {
  using test_support::sample_statement;
  const std::string other = "40702810938000099999";
  // The common end of each error: the asked account and day, then the name of the kept file.
  const std::string asked = std::string(" вместо ") + kAccount + " за " + kDate + ", сохранена как ";
  const std::string kept_txt = std::string("Сбербанк_") + kAccount + ".не_выписка.txt";
  const std::string kept_zip = std::string("Сбербанк_") + kAccount + ".не_выписка.zip";
  struct Case {
    const char* what;
    std::string body, error, kept;
  } cases[] = {
      {"a day early", sample_statement({.date_from = "31.01.2024"}),
       std::string("банк прислал выписку по счёту ") + kAccount + " за 2024-01-31" + asked + kept_txt, kept_txt},
      {"another account", sample_statement({.account = other}),
       "банк прислал выписку по счёту " + other + " за " + kDate + asked + kept_txt, kept_txt},
      {"another account without a day", sample_statement({.account = other, .date_from = ""}),
       "банк прислал выписку по счёту " + other + " за " + kDate + asked + kept_txt, kept_txt},
      {"an archive with another account's statement after the asked one",
       test_support::ZipWriter()
           .deflated("a.txt", sample_statement())
           .deflated("b.txt", sample_statement({.account = other}))
           .bytes(),
       "банк прислал выписку по счёту " + other + " за " + kDate + asked + kept_zip, kept_zip},
  };
  // What is on disk already: the day before of this account, and this day of the other account.
  const fs::path day_before = out.path() / "2024-01-31" / (std::string("Сбербанк_") + kAccount + ".txt");
  // These files lie exactly where a mismatched statement would be filed if it were trusted, so
  // they show that nothing was written there.
  const fs::path others = stored("Сбербанк_" + other + ".txt");
  fs::create_directories(day_before.parent_path());
  fs::create_directories(others.parent_path());
  test_support::write_text(day_before, "the statement of 31.01");
  test_support::write_text(others, "the other account's statement");

  std::string body;
  // The same handler serves every case through body.
  serve_file_of(body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    body = c.body;
    auto got = download();
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error(), c.error);
    EXPECT_EQ(test_support::read_text(stored(c.kept)), c.body);
    EXPECT_EQ(got.messages.back(), "Progress: скачивание файла...") << "nothing is reported as saved";
    EXPECT_EQ(test_support::read_text(day_before), "the statement of 31.01");
    EXPECT_EQ(test_support::read_text(others), "the other account's statement");
    EXPECT_EQ(sber::find_existing_statement(out.path(), kDate, kAccount), std::nullopt)
        << "the day is asked for again";
  }
}

// Polls × 2 s give whole minutes, with the Russian plural: a count ending in 1 but not 11 takes
// "минуту", 2–4 but not 12–14 takes "минуты", and every other count takes "минут", so 630 gives 21
// минуту and 330 gives 11 минут.
TEST(PollLimitText, TellsThePollsInWholeMinutesWithTheRussianPlural) {
  // Two seconds per poll.
  const std::pair<uint64_t, const char*> cases[] = {{30, "1 минуту"},   {60, "2 минуты"},   {90, "3 минуты"},
                                                    {150, "5 минут"},   {330, "11 минут"},  {630, "21 минуту"},
                                                    {660, "22 минуты"}, {3360, "112 минут"}};
  for (const auto& [polls, text] : cases) EXPECT_EQ(sber::poll_limit_text(polls), text) << polls;
}

}  // namespace
