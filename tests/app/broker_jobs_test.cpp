// The broker job threads: device login and the batch download in its window and command-line variants, run
// against a fake broker, with the polling pauses made instant.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "app/broker_jobs.h"
#include "platform/thread.h"
#include "support/fake_server.h"
#include "support/fast_pauses.h"
#include "support/job_log.h"
#include "support/sandbox.h"
#include "support/statement_bank.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test_support::FakeBroker;
using test_support::Reply;
using test_support::TempDir;

// Starts the fake broker only while it is not listening yet (port 0), so a test can register all
// its routes first and may call this more than once on the same broker. The client always carries
// the API key "key".
broker::BrokerClient client_of(FakeBroker& b) {
  if (b.port() == 0) b.start();
  auto client = broker::BrokerClient::create(b.base_url(), "key");
  EXPECT_TRUE(client.has_value());
  return *client;
}

Lines login(FakeBroker& b) {
  // The worker runs on this thread and takes the sender by move. By the time drain reads the
  // receiver, the worker has returned and every message is already queued; drain gives one text
  // line per message.
  auto [tx, rx] = platform::channel<sber::JobMsg>();
  app::broker_login_worker(client_of(b), std::move(tx));
  return test_support::drain(rx);
}

// An expires_in of 30 is below the one-minute floor, so a login started with this reply waits 60
// seconds (see AShortValidityStillWaitsSixtySeconds).
const std::string kStart = R"({"device_code":"dc-1","verification_uri":"https://broker/confirm","expires_in":30})";

// A refused start yields exactly one Failed line: no OpenUrl, no Progress and no poll.
TEST(BrokerLogin, AStartRefusedEndsWithOnlyFailed) {
  test_support::FastPauses pauses;
  FakeBroker b;
  b.post("/api/v1/device/start", {{401, "{}"}});
  EXPECT_EQ(login(b), Lines{"Failed: вход: брокер отклонил X-Api-Key (401)"});
}

TEST(BrokerLogin, DoneAtOnceNeedsNoPause) {
  test_support::FastPauses pauses;
  FakeBroker b;
  b.post("/api/v1/device/start", {{200, kStart}});
  b.post("/api/v1/device/poll",
         {{200, R"({"status":"done","access_token":"at","profile":{"title":"ООО Ромашка","accounts":[]}})"}});
  // The profile's title follows the access token after one space.
  EXPECT_EQ(login(b), (Lines{"OpenUrl: https://broker/confirm",
                             "Progress: открыл страницу входа в браузере — подтвердите доступ",
                             "LoginDone: at ООО Ромашка"}));
  // The first poll is made right after the start, so a login done on that poll records no pause at
  // all.
  EXPECT_TRUE(pauses.pauses().empty());
  auto polls = b.requests_to("/api/v1/device/poll");
  ASSERT_EQ(polls.size(), 1u);
  // The poll body carries only the device_code taken from the start reply.
  EXPECT_EQ(nlohmann::json::parse(polls[0].body), (nlohmann::json{{"device_code", "dc-1"}}));
}

TEST(BrokerLogin, PollsEveryTwoSecondsUntilTheUserConfirms) {
  test_support::FastPauses pauses;
  FakeBroker b;
  b.post("/api/v1/device/start", {{200, kStart}});
  // Status matching is case-sensitive: "DONE" counts as not done and polling goes on. That gives
  // three polls with a pause before the second and the third.
  b.post("/api/v1/device/poll", {{200, R"({"status":"pending"})"},
                                 {200, R"({"status":"DONE"})"},
                                 {200, R"({"status":"done","access_token":"at2"})"}});
  // A done reply without a profile leaves the title empty, hence the trailing space after the
  // token.
  EXPECT_EQ(login(b).back(), "LoginDone: at2 ");
  EXPECT_EQ(pauses.pauses(), std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(2)));
}

TEST(BrokerLogin, AShortValidityStillWaitsSixtySeconds) {
  test_support::FastPauses pauses;
  FakeBroker b;
  b.post("/api/v1/device/start", {{200, kStart}});  // expires_in 30
  b.post("/api/v1/device/poll", {{200, R"({"status":"pending"})"}});
  Lines lines = login(b);
  EXPECT_EQ(lines, (Lines{"OpenUrl: https://broker/confirm",
                          "Progress: открыл страницу входа в браузере — подтвердите доступ",
                          "Failed: истекло время ожидания входа"}));
  // Polls at 0, 2, … 58 seconds, and at 60 unless the real time that passed meanwhile already put the clock
  // past the deadline.
  const size_t polls = b.requests_to("/api/v1/device/poll").size();
  EXPECT_TRUE(polls == 30 || polls == 31) << polls;
  // Each pending poll is followed by one 2-second pause, the last one included, and the deadline
  // check after that pause ends the wait. So pauses and polls are equal in number.
  EXPECT_EQ(pauses.pauses().size(), polls);
}

TEST(BrokerLogin, APollErrorEndsTheLoginWithoutRetry) {
  test_support::FastPauses pauses;
  FakeBroker b;
  b.post("/api/v1/device/start", {{200, kStart}});
  // The 500 comes on the second poll, after one pending reply.
  b.post("/api/v1/device/poll", {{200, R"({"status":"pending"})"}, {500, "boom"}});
  EXPECT_EQ(login(b).back(), "Failed: опрос входа: HTTP 500 Internal Server Error boom");
  // Exactly two polls: an error reply is not retried.
  EXPECT_EQ(b.requests_to("/api/v1/device/poll").size(), 2u);
}

TEST(BrokerLogin, AValidityTooLargeForTheClockStillEndsInALogin) {
  test_support::FastPauses pauses;
  FakeBroker b;
  b.post("/api/v1/device/start",
         {{200, R"({"device_code":"d","verification_uri":"u","expires_in":18446744073709551615})"}});
  // Replies of "{}" carry no status and count as not done. If the maximal expires_in were added to
  // the clock unbounded, the deadline could wrap into the past and fail the login after the first
  // poll. The LoginDone on the third poll shows the wait is held to a bounded value.
  b.post("/api/v1/device/poll", {{200, "{}"}, {200, "{}"}, {200, R"({"status":"done","access_token":"x"})"}});
  EXPECT_EQ(login(b).back(), "LoginDone: x ");
}

TEST(BrokerLogin, TheWaitIsTheValidityHeldBetweenAMinuteAndAnHour) {
  using std::chrono::seconds;
  const std::pair<uint64_t, seconds> cases[] = {
      {0, seconds(60)},     {30, seconds(60)},   {600, seconds(600)},
      {3600, seconds(3600)}, {3601, seconds(3600)}, {1'000'000'000'000'000, seconds(3600)},
      {std::numeric_limits<uint64_t>::max(), seconds(3600)},
  };
  // Worked cases: 0 and 30 are raised to the 60-second floor, 600 and 3600 pass unchanged, and
  // 3601 up to the uint64 maximum are cut to 3600.
  for (const auto& [expires_in, wait] : cases) EXPECT_EQ(app::broker_login_wait(expires_in), wait) << expires_in;
}

TEST(BrokerLogin, AHugeValidityStillGivesUpAfterAnHour) {
  test_support::FastPauses pauses;
  FakeBroker b;
  b.post("/api/v1/device/start",
         {{200, R"({"device_code":"d","verification_uri":"u","expires_in":1000000000000000})"}});
  // The user never confirms, and every poll finds the clock half an hour on.
  b.post("/api/v1/device/poll", [](const httplib::Request&, httplib::Response& res) {
    // The handler moves the test clock itself, so the deadline check after each poll sees 30 more
    // minutes. After the second poll the clock is at or past the one-hour wait that 10^15 seconds
    // is cut to, and the login fails.
    platform::advance_clock_for_tests(std::chrono::minutes(30));
    res.set_content(R"({"status":"pending"})", "application/json");
  });
  EXPECT_EQ(login(b).back(), "Failed: истекло время ожидания входа");
  EXPECT_EQ(b.requests_to("/api/v1/device/poll").size(), 2u) << "at 0 and 30 minutes; the hour is over after that";
}

// A login let go of by whoever started it (another login in its place, the window gone) asks the broker no more:
// the receiving end goes while the broker answers the start or a poll, and no poll follows.
TEST(BrokerLogin, ALoginLetGoOfStopsPolling) {
  // Each value is the poll during which the receiver is dropped, and also the number of polls
  // expected. 0 drops it during the start reply, 1 and 3 during the first and third polls.
  for (const size_t let_go_at_poll : {0u, 1u, 3u}) {  // 0: while the broker answers the start
    SCOPED_TRACE(let_go_at_poll);
    test_support::FastPauses pauses;
    FakeBroker b;
    // The handlers run on the fake server's thread while this thread stores the receiver, so both
    // sides take this mutex.
    std::mutex mutex;
    // Keeping the receiver in an optional lets a handler destroy it in the middle of a request,
    // which closes the receiving end of the channel.
    std::optional<sber::JobReceiver> receiver;
    size_t polls = 0;
    const auto let_go = [&] {
      std::lock_guard lock(mutex);
      receiver.reset();
    };
    b.post("/api/v1/device/start", [&](const httplib::Request&, httplib::Response& res) {
      if (let_go_at_poll == 0) let_go();
      res.set_content(kStart, "application/json");
    });
    b.post("/api/v1/device/poll", [&](const httplib::Request&, httplib::Response& res) {
      // The pre-increment counts polls from 1. A let_go_at_poll of 1 drops the receiver on the
      // first poll, and 0 never matches here.
      if (++polls == let_go_at_poll) let_go();
      res.set_content(R"({"status":"pending"})", "application/json");
    });
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    {
      // The receiver is stored before the worker starts, so that a drop inside the start handler
      // finds it.
      std::lock_guard lock(mutex);
      receiver = std::move(rx);
    }
    // Returns: the thread of a login that was let go of ends (expires_in 30 would take 30 polls).
    app::broker_login_worker(client_of(b), std::move(tx));
    // The poll during which the receiver went is still counted, but none follows it; after a drop
    // at the start, no poll is made at all.
    EXPECT_EQ(b.requests_to("/api/v1/device/poll").size(), let_go_at_poll);
  }
}

// --- batch download ---------------------------------------------------------------------------------------------

const std::string kAccount = "40702810938000012345";

// Only the title and the token are set; every other field keeps its default-constructed value.
sber::Profile profile(std::string title, std::string token) {
  sber::Profile p;
  p.title = std::move(title);
  p.access_token = std::move(token);
  return p;
}

class BrokerBatch : public ::testing::Test {
 protected:
  using Worker = void (*)(sber::JobSender, std::vector<app::DownloadTask>, std::vector<sber::Profile>,
                          fs::path, broker::BrokerClient, bool);

  // With skip true (the default), a task whose file is already on disk is reported as skipped
  // instead of being fetched.
  Lines run(Worker worker, std::vector<app::DownloadTask> tasks, std::vector<sber::Profile> profiles,
            bool skip = true) {
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    worker(std::move(tx), std::move(tasks), std::move(profiles), out.path(), client_of(broker), skip);
    return test_support::drain(rx);
  }

  std::string saved(const std::string& account) const {
    // Where a statement for 2024-02-01 lands: the output folder, then a folder named after the
    // day, then "Сбербанк_" plus the account plus ".txt".
    return (out.path() / "2024-02-01" / ("Сбербанк_" + account + ".txt")).string();
  }

  test_support::FastPauses pauses;
  FakeBroker broker;
  TempDir out;
};

TEST_F(BrokerBatch, ReportsEveryTaskInPlanOrderAndOneSummary) {
  // The shared statement routes answer every account of digits with task number 5 and refuse "bad"
  // with a 500 "no such account".
  test_support::serve_broker_statements(broker);
  const std::string other = "40702810938000099999";
  // The third field of each task is the index into the profiles list; the surrounding spaces of
  // the title are trimmed in every line.
  Lines lines = run(app::broker_download_worker,
                    {{kAccount, "2024-02-01", 0}, {"bad", "2024-02-01", 0}, {other, "2024-02-01", 0}},
                    {profile("  Основной  ", "tok")});
  // Finished gives downloaded/skipped/failed, then the saved paths in plan order. Here that is
  // 2/0/1, because "bad" fails in between.
  EXPECT_EQ(lines, (Lines{
                       "Progress: 1/3: [Основной] " + kAccount + " за 2024-02-01 — запрос...",
                       "TaskCreated: 5",
                       "Progress: сохранено: Сбербанк_" + kAccount + ".txt",
                       "FileSaved: " + saved(kAccount),
                       "Progress: 2/3: [Основной] bad за 2024-02-01 — запрос...",
                       "ItemError: 2/3: [Основной] bad за 2024-02-01 | заказ выписки: HTTP 500 Internal Server "
                       "Error no such account",
                       "Progress: 3/3: [Основной] " + other + " за 2024-02-01 — запрос...",
                       "TaskCreated: 5",
                       "Progress: сохранено: Сбербанк_" + other + ".txt",
                       "FileSaved: " + saved(other),
                       "Finished: 2/0/1 [" + saved(kAccount) + ", " + saved(other) + "]",
                   }));
}

TEST_F(BrokerBatch, AnEmptyPlanSendsOnlyTheSummary) {
  EXPECT_EQ(run(app::broker_download_worker, {}, {}), Lines{"Finished: 0/0/0 []"});
}

TEST_F(BrokerBatch, SkipTextsDifferBetweenWindowAndCommandLine) {
  fs::create_directories(out.path() / "2024-02-01");
  // Any existing file at the target path, whatever its contents, makes the task skipped.
  test_support::write_text(saved(kAccount), "x");
  std::vector<app::DownloadTask> plan{{kAccount, "2024-02-01", 0}};
  // The window variant writes "1/1:" and only the file name in parentheses; the command-line
  // variant writes no colon and gives the full path.
  EXPECT_EQ(run(app::broker_download_worker, plan, {profile("A", "t")}),
            (Lines{"Skipped: 1/1: [A] " + kAccount + " за 2024-02-01 — уже есть (Сбербанк_" + kAccount + ".txt)",
                   "Finished: 0/1/0 []"}));
  EXPECT_EQ(run(app::broker_download_worker_cli, plan, {profile("A", "t")}),
            (Lines{"Skipped: 1/1 [A] " + kAccount + " за 2024-02-01 — уже есть " + saved(kAccount),
                   "Finished: 0/1/0 []"}));
  // Both runs together made no request to the broker.
  EXPECT_TRUE(broker.requests().empty()) << "no request for a skipped task";
}

TEST_F(BrokerBatch, ATaskWithoutATokenFailsBeforeTheSkipCheck) {
  fs::create_directories(out.path() / "2024-02-01");
  test_support::write_text(saved(kAccount), "x");
  // The second task names profile 7 while only one profile exists. Its title shows as "[]" and it
  // also fails for want of a token.
  std::vector<app::DownloadTask> plan{{kAccount, "2024-02-01", 0}, {kAccount, "2024-02-01", 7}};
  // A token of only blanks counts as none, and the task fails even though its file exists: the
  // token is checked before the skip.
  EXPECT_EQ(run(app::broker_download_worker, plan, {profile("A", " \t ")}),
            (Lines{"ItemError: 1/2: [A] " + kAccount + " за 2024-02-01 | нет токена — войдите в этот аккаунт",
                   "ItemError: 2/2: [] " + kAccount + " за 2024-02-01 | нет токена — войдите в этот аккаунт",
                   "Finished: 0/0/2 []"}));
  EXPECT_EQ(run(app::broker_download_worker_cli, plan, {profile("A", "")}),
            (Lines{"ItemError: 1/2 [A] " + kAccount + " за 2024-02-01 | нет токена",
                   "ItemError: 2/2 [] " + kAccount + " за 2024-02-01 | нет токена", "Finished: 0/0/2 []"}));
}

TEST_F(BrokerBatch, WithoutSkipAnExistingStatementIsDownloadedAgain) {
  test_support::serve_broker_statements(broker);
  fs::create_directories(out.path() / "2024-02-01");
  test_support::write_text(saved(kAccount), "old");
  // Skip is false here, and the profile has an empty title.
  Lines lines = run(app::broker_download_worker_cli, {{kAccount, "2024-02-01", 0}}, {profile("", "t")}, false);
  // In the command-line variant an empty title is shown as "без названия".
  EXPECT_EQ(lines.front(), "Progress: 1/1 [без названия] " + kAccount + " за 2024-02-01 — запрос...");
  EXPECT_EQ(lines.back(), "Finished: 1/0/0 [" + saved(kAccount) + "]");
  // The old contents were overwritten by the download.
  EXPECT_NE(test_support::read_text(saved(kAccount)), "old");
}

// Through the broker as straight from the bank: statements that do not tell their day are filed under the day each
// was asked for, and one of another account is kept aside and fails its task.
TEST_F(BrokerBatch, EachStatementIsFiledUnderTheDayAskedForOrKeptAside) {
  const std::string other = "40702810938000099999";
  test_support::FileBodies files;
  test_support::SampleStatement undated, others;
  // An empty date_from gives a statement that does not tell its day.
  undated.date_from = "";
  others.account = other;
  others.date_from = "03.12.2026";
  files.set(kAccount, test_support::sample_statement(undated));
  // The broker answers the 77777 account with a statement of `other` dated 03.12.2026.
  files.set("40702810938000077777", test_support::sample_statement(others));
  test_support::serve_broker_statements(broker, &files);
  const std::vector<std::string> days = {"2026-12-01", "2026-12-02", "2026-12-03"};
  std::vector<app::DownloadTask> plan;
  std::string saved_files;
  for (const std::string& day : days) {
    plan.push_back({kAccount, day, 0});
    const fs::path path = out.path() / day / ("Сбербанк_" + kAccount + ".txt");
    // Builds the comma-separated path list in the same form as the Finished line prints it.
    saved_files += (saved_files.empty() ? "" : ", ") + path.string();
  }
  plan.push_back({"40702810938000077777", "2026-12-03", 0});
  Lines lines = run(app::broker_download_worker_cli, plan, {profile("A", "t")});
  ASSERT_GE(lines.size(), 2u);
  // The fourth task's error is the line just before the summary.
  EXPECT_EQ(lines[lines.size() - 2],
            "ItemError: 4/4 [A] 40702810938000077777 за 2026-12-03 | банк прислал выписку по счёту " + other +
                " за 2026-12-03 вместо 40702810938000077777 за 2026-12-03, сохранена как "
                "Сбербанк_40702810938000077777.не_выписка.txt");
  EXPECT_EQ(lines.back(), "Finished: 3/0/1 [" + saved_files + "]");
  for (const std::string& day : days) EXPECT_TRUE(fs::exists(out.path() / day / ("Сбербанк_" + kAccount + ".txt")));
  // The statement of the wrong account is not saved under its own account's name; it is kept under
  // the asked account's ".не_выписка.txt" name instead.
  EXPECT_FALSE(fs::exists(out.path() / "2026-12-03" / ("Сбербанк_" + other + ".txt")));
}

}  // namespace
