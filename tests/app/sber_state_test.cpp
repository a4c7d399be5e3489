// The bank side of the window without drawing: job messages applied by poll_jobs, the account refresh (directly
// from the fake bank over mutual TLS, or from the fake broker), user info, saving and rebuilding the client.
//
// The client is built from the settings, so its requests go to the bank's own hosts; a loopback CONNECT tunnel
// (https_proxy) takes them to the fake bank, which holds a certificate for those names and requires the client
// certificate that lies in the program folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/sber_state.h"
#include "platform/channel.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/window_bank.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::Reply;
using Msg = sber::JobMsg;
using Dates = std::map<std::string, std::string>;

const std::string kAuthHost = test_support::WindowBank::AUTH_HOST;
const std::string kFirst = "40702810938000012345";
const std::string kSecond = "40702810938000099999";
const std::string kRefreshFailed = "не удалось получить список счетов: ";
const std::string kManualHint = "\nМожно добавить счёт вручную.";

std::vector<std::string> numbers(const std::vector<sber::Account>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.number);
  return out;
}

class SberJobs : public ::testing::Test {
 protected:
  const fs::path& dir() const { return w.dir(); }
  sber::Profile& profile() { return state.settings.profiles.at(0); }
  sber::Profile saved_profile() const { return w.saved().profiles.at(0); }
  // The address of the login page in view, empty when none is.
  std::string login_url() const { return state.login_page ? state.login_page->url : std::string(); }

  void serve(const std::string& route, Reply reply) { w.set_reply(route, std::move(reply)); }

  // A login job of the active profile, or a download job, as the starters leave it.
  sber::JobSender start_login() {
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    state.login = app::LoginJob{std::move(rx), state.settings.active_profile_mut().key, {}};
    return std::move(tx);
  }
  sber::JobSender start_download() {
    auto [tx, rx] = platform::channel<sber::JobMsg>();
    state.download_rx = std::move(rx);
    return std::move(tx);
  }

  test_support::WindowBank w;
  app::SberState& state = w.state;
  test_support::FakeServer& bank = w.bank;
  test_support::FakeBroker& broker = w.broker;
  test_support::ScopedEnv& env = w.env;
  test_support::BrowserStub& browser = w.browser;
  // The routes whose replies a test changes.
  const std::string client_info = "/fintech/api/v1/client-info";
  const std::string user_info = "/ic/sso/api/v2/oauth/user-info";
  const std::string broker_accounts = "/api/v1/accounts";
};

TEST_F(SberJobs, ABrowserLoginOpensThePageStoresTheTokensAndListsTheAccounts) {
  serve(client_info, {200, R"({"accounts": [
      {"accountNumber": ")" + kFirst + R"(", "openDate": "2020-01-15"},
      {"accountNumber": ")" + kSecond + R"(", "openDate": "2021-02-01", "closeDate": "2024-06-30"}]})"});
  // Stale dates under the key "old" show that the refresh replaces both date maps as a whole,
  // because neither map holds "old" afterwards.
  profile().open_dates = {{"old", "2000-01-01"}};
  profile().close_dates = {{"old", "2001-01-01"}};
  // The page carries state=s1 in its query, and OpenUrl also carries "s1" on its own, so the state
  // stored with the login page comes from the message.
  const std::string page = "https://" + kAuthHost + ":9443/ic/sso/api/v2/oauth/authorize?state=s1&nonce=n1";

  sber::JobSender job = start_login();
  job.send(Msg::OpenUrl{page, "s1"});
  // One poll applies the queued OpenUrl. It keeps the page in view, sets the waiting status and
  // hands the address to the browser stub exactly once, while the login job stays running.
  state.poll_jobs();
  ASSERT_TRUE(state.login_page.has_value());
  EXPECT_EQ(state.login_page->url, page);
  EXPECT_EQ(state.login_page->state, "s1") << "a pasted address must come back with it";
  EXPECT_EQ(state.status, "Открыл страницу входа в браузере. Подтвердите доступ…");
  EXPECT_TRUE(state.busy());
  EXPECT_TRUE(state.login.has_value());
  EXPECT_EQ(browser.wait_for_calls(1), (std::vector<std::vector<std::string>>{{page}}));

  // A stale error is set here so the test can show that a successful login clears it.
  state.error = "старая ошибка";
  job.send(Msg::Progress{"Жду ответа браузера…"});
  job.send(Msg::AuthOk{sber::Resp{"tok-1", "ref-1", 3600}});
  // Progress and AuthOk are applied in a single poll. The final status is the refresh's count, so
  // a later message overwrites the status an earlier one left.
  state.poll_jobs();

  EXPECT_EQ(state.status, "Счета загружены: 2.") << state.error.value_or("");
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_TRUE(state.logged_in);
  EXPECT_FALSE(state.busy());
  EXPECT_FALSE(state.login.has_value());
  EXPECT_EQ(state.login_page, std::nullopt);
  EXPECT_THAT(numbers(state.accounts), ElementsAre(kFirst, kSecond));
  EXPECT_EQ(profile().access_token, "tok-1");
  EXPECT_EQ(profile().refresh_token, "ref-1");
  // Only kSecond has a closeDate in the reply, so close_dates holds one entry while open_dates
  // holds both.
  EXPECT_EQ(profile().open_dates, (Dates{{kFirst, "2020-01-15"}, {kSecond, "2021-02-01"}}));
  EXPECT_EQ(profile().close_dates, (Dates{{kSecond, "2024-06-30"}}));
  // The saved profile equals the in-memory one, so the tokens and dates reached disk in the same
  // step.
  EXPECT_EQ(saved_profile(), profile());

  // Exactly one account request was made. It carried the new bearer token and presented the client
  // certificate whose common name the fake bank recorded.
  auto requests = bank.requests_to("/fintech/api/v1/client-info");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].client_cn, "ООО Ромашка");
}

TEST_F(SberJobs, ALoginsStatusStaysWhenTheAccountRefreshFails) {
  // Both sources of accounts fail here: the bank answers 500 and the broker 401. Only the login's
  // own message is left to set the status.
  serve(client_info, {500, "internal"});
  serve(broker_accounts, {401, "{}"});
  struct Case {
    bool use_broker;
    Msg message;
    std::string status;
  };
  // The local case logs in with AuthOk and the broker case with LoginDone. The broker case also
  // brings refresh token "r" and a profile title.
  const Case cases[] = {
      {false, Msg::AuthOk{sber::Resp{"tok-2", std::nullopt, std::nullopt}}, "Авторизация успешна."},
      {true, Msg::LoginDone{broker::DeviceLogin{"tok-3", "r", std::nullopt, {"Основной", {kFirst}}}},
       "Вход выполнен: Основной"},
  };
  for (const Case& c : cases) {
    state.settings.use_broker = c.use_broker;
    sber::JobSender job = start_login();
    job.send(c.message);
    state.poll_jobs();
    // The failed refresh puts its cause into error and leaves the login's status, so the user
    // still sees that the login worked.
    EXPECT_EQ(state.status, c.status);
    ASSERT_TRUE(state.error.has_value());
    EXPECT_THAT(*state.error, StartsWith(kRefreshFailed));
    EXPECT_THAT(*state.error, ::testing::EndsWith(kManualHint));
    EXPECT_TRUE(state.logged_in);
    EXPECT_FALSE(state.busy());
    EXPECT_THAT(state.accounts, IsEmpty());
    EXPECT_EQ(saved_profile().access_token, profile().access_token) << "the tokens were saved all the same";
  }
  // After the loop the broker case ran last, so its refresh token "r" is the one stored.
  EXPECT_EQ(profile().refresh_token, "r");
}

// The account list of the broker reply has one entry with both dates, and every case below ends
// with it.
TEST_F(SberJobs, ABrokerLoginFillsOnlyWhatTheProfileLacksAndListsTheBrokersAccounts) {
  serve(broker_accounts, {200, R"({"accounts": [{"account_number": ")" + kFirst +
                                   R"(", "open_date": "2019-05-05", "close_date": "2025-01-01"}]})"});
  state.settings.use_broker = true;
  struct Case {
    std::string title;
    std::vector<std::string> accounts;
    broker::LoginProfile received;
    std::string expected_title;
    std::vector<std::string> expected_accounts;
  };
  // The first case has an empty profile and takes the title and accounts it receives. In the
  // second, a title of only whitespace counts as missing and takes the received empty title. The
  // third keeps its own title and accounts.
  const Case cases[] = {
      {"", {}, {"ООО Ромашка", {kFirst, kSecond}}, "ООО Ромашка", {kFirst, kSecond}},
      {" \t", {}, {"", {}}, "", {}},
      {"Мой", {"1"}, {"ООО Ромашка", {kFirst}}, "Мой", {"1"}},
  };
  for (const Case& c : cases) {
    profile().title = c.title;
    profile().accounts = c.accounts;
    // The login carries no refresh token, so the stored "старый" becomes empty rather than being
    // kept.
    profile().refresh_token = "старый";
    sber::JobSender job = start_login();
    // The token comes with spaces around it and a lifetime of 600.
    job.send(Msg::LoginDone{broker::DeviceLogin{" b-tok ", std::nullopt, 600, c.received}});
    state.poll_jobs();
    EXPECT_EQ(profile().title, c.expected_title);
    EXPECT_EQ(profile().accounts, c.expected_accounts);
    EXPECT_EQ(profile().access_token, " b-tok ") << "stored as received";
    EXPECT_EQ(profile().refresh_token, "");
    EXPECT_EQ(profile().open_dates, (Dates{{kFirst, "2019-05-05"}}));
    EXPECT_EQ(profile().close_dates, (Dates{{kFirst, "2025-01-01"}}));
    EXPECT_EQ(state.status, "Счета загружены: 1.");
    EXPECT_EQ(saved_profile().title, c.expected_title);
    EXPECT_FALSE(state.busy() || state.login.has_value());
  }
  // There are three account requests, one per case. The first shows the API key from the fixture's
  // settings and a bearer token trimmed of the spaces the profile keeps.
  auto requests = broker.requests_to("/api/v1/accounts");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("X-Api-Key"), "key-1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer b-tok") << "the client trims the token it sends";
}

TEST_F(SberJobs, ARefreshWithoutAccountsKeepsTheOldListAndSavesNothing) {
  profile().access_token = "tok";
  // The client is rebuilt so that it holds the token just set; without this the refresh would run
  // with the fixture's original tokens.
  state.rebuild_client();
  state.accounts = {sber::Account{kFirst, "старый", std::nullopt, std::nullopt}};
  profile().open_dates = {{kFirst, "2020-01-01"}};
  // The default replies of the fake servers list no accounts. In both modes the old list, the old
  // dates and the absence of a config file stay as they were.
  for (bool use_broker : {false, true}) {
    state.settings.use_broker = use_broker;
    state.refresh_accounts();
    EXPECT_EQ(state.status, "Счета не найдены — добавьте номер счёта вручную.");
    EXPECT_THAT(numbers(state.accounts), ElementsAre(kFirst));
    EXPECT_EQ(profile().open_dates, (Dates{{kFirst, "2020-01-01"}}));
    EXPECT_FALSE(fs::exists(dir() / "sber_config.json"));
  }
}

TEST_F(SberJobs, RefreshFailuresNameTheirCause) {
  struct Case {
    bool use_broker;
    std::string broker_url;
    std::string token;
    std::string error;
  };
  // The cases run in order: a broker with no address, then an http address that is not localhost,
  // then a valid broker but an empty token, then local mode with a token of one space, which
  // counts as no token.
  const Case cases[] = {
      {true, "", "", "не задан адрес сервиса"},
      {true, "http://example.com", "tok", "адрес должен начинаться с https:// (или http:// для localhost)"},
      {true, "BROKER", "", "токены не заданы — вставьте access_token из ЛК Sber API или пройдите авторизацию."},
      {false, "", " ", "токены не заданы — вставьте access_token из ЛК Sber API или пройдите авторизацию."},
  };
  for (const Case& c : cases) {
    state.settings.use_broker = c.use_broker;
    // "BROKER" marks the case that needs the live fake broker's address in place of a literal.
    state.settings.broker_url = c.broker_url == "BROKER" ? broker.base_url() : c.broker_url;
    profile().access_token = c.token;
    state.rebuild_client();
    state.status = "как было";
    state.refresh_accounts();
    EXPECT_EQ(state.error, kRefreshFailed + c.error + kManualHint);
    // A failed refresh sets only the error; the status set just before survives.
    EXPECT_EQ(state.status, "как было");
  }
  // None of the four cases got as far as a request to either server.
  EXPECT_THAT(broker.requests(), IsEmpty());
  EXPECT_THAT(bank.requests(), IsEmpty());

  // With no client at all, both the refresh and the user-info load report the bare message,
  // without the refresh prefix or the hint.
  state.client.reset();
  state.refresh_accounts();
  EXPECT_EQ(state.error, "клиент не создан");
  state.error.reset();
  state.load_user_info();
  EXPECT_EQ(state.error, "клиент не создан");
}

TEST_F(SberJobs, ADownloadStaysBusyUntilFinishedAndShowsEachStep) {
  sber::JobSender job = start_download();
  const fs::path file = dir() / "выписки/2025-03-03" / ("Сбербанк_" + kFirst + ".txt");
  struct Step {
    Msg message;
    std::string status;
  };
  const Step steps[] = {
      {Msg::Progress{"Счёт 1 из 3"}, "Счёт 1 из 3"},
      {Msg::TaskCreated{18446744073709551615u}, "Банк формирует выписку (задача №18446744073709551615)…"},
      {Msg::FileSaved{file}, "Банк формирует выписку (задача №18446744073709551615)…"},
      {Msg::Skipped{"уже есть: " + kSecond}, "Банк формирует выписку (задача №18446744073709551615)…"},
      {Msg::ItemError{"bad 2025-03-03", "HTTP 500"}, "ошибка по счёту bad 2025-03-03: HTTP 500"},
  };
  // Only ItemError and Progress change the status here; FileSaved and Skipped leave the previous
  // one. The job stays busy and files stays empty until Finished arrives.
  for (const Step& step : steps) {
    job.send(step.message);
    state.poll_jobs();
    EXPECT_EQ(state.status, step.status);
    EXPECT_TRUE(state.busy());
    EXPECT_TRUE(state.download_rx.has_value());
    EXPECT_THAT(state.files, IsEmpty());
  }
  EXPECT_THAT(state.skipped, ElementsAre("уже есть: " + kSecond));
  EXPECT_THAT(state.errors, ElementsAre(std::pair<std::string, std::string>("bad 2025-03-03", "HTTP 500")));

  // Finished carries the file list and the counts downloaded, skipped and errors. Its status text
  // is built from those counts, and its files fill state.files.
  job.send(Msg::Finished{{file}, 1, 1, 1});
  state.poll_jobs();
  EXPECT_EQ(state.status, "Готово: скачано 1, пропущено 1, ошибок 1.");
  EXPECT_FALSE(state.busy());
  EXPECT_FALSE(state.download_rx.has_value());
  EXPECT_THAT(state.files, ElementsAre(file));
  EXPECT_EQ(state.error, std::nullopt);
}

TEST_F(SberJobs, AFinishedBatchAdvancesTheLastExportDateOfEachDeliveredTask) {
  // Each task holds an account, a date, a profile index and a profile key. A task counts as
  // delivered when a file for its account lies in the folder of its date, and the file's extension
  // does not matter.
  const fs::path out = dir() / "выписки";
  sber::Profile second = sber::Profile::defaults();
  second.last_downloaded = {{kFirst, "2025-03-10"}};
  state.settings.profiles.push_back(second);
  const std::string third = "40702810938000077777";
  const std::string fourth = "40702810938000044444";
  profile().last_downloaded = {{kFirst, "2025-03-01"}, {kSecond, "2025-03-01"}, {third, "2025-01-01"}};
  const sber::ProfileKey first_key = profile().key;
  const sber::ProfileKey second_key = state.settings.profiles[1].key;
  state.tasks = {
      {kFirst, "2025-03-03", 0, first_key},   // saved: 2025-03-01 becomes 2025-03-03
      {kFirst, "2025-03-03", 1, second_key},  // saved, but 2025-03-10 is later
      {fourth, "2025-03-03", 0, first_key},   // saved, no entry yet
      {kSecond, "2025-03-02", 0, first_key},  // its file lies in another date folder
      {third, "2025-03-03", 0, first_key},    // skipped: no file
      {kFirst, "2025-03-03", 7, {}},          // no such profile
  };
  sber::JobSender job = start_download();
  // The Skipped message names the third account with its date. It comes before Finished in the
  // same poll.
  job.send(Msg::Skipped{third + " 2025-03-03"});
  job.send(Msg::Finished{{out / "2025-03-03" / ("Сбербанк_" + kFirst + ".txt"),
                          out / "2025-03-03" / ("Сбербанк_" + fourth + ".zip"),
                          out / "2025-03-01" / ("Сбербанк_" + kSecond + ".txt")},
                         3, 1, 0});
  state.poll_jobs();

  // kFirst moves from 03-01 to 03-03, fourth gains an entry, kSecond stays because its file lies
  // in the 03-01 folder, and third stays because it was skipped.
  EXPECT_EQ(profile().last_downloaded, (Dates{{kFirst, "2025-03-03"}, {kSecond, "2025-03-01"},
                                             {third, "2025-01-01"}, {fourth, "2025-03-03"}}));
  // The second profile keeps 2025-03-10, so the date only ever moves forward.
  EXPECT_EQ(state.settings.profiles[1].last_downloaded, (Dates{{kFirst, "2025-03-10"}}));
  // The task that names no existing profile did not add one.
  ASSERT_EQ(state.settings.profiles.size(), 2u);
  // Settings are reloaded from disk so the comparison shows what was written, not what is held in
  // memory.
  const sber::Settings saved = sber::Settings::load(dir());
  EXPECT_EQ(saved.profiles, state.settings.profiles) << "saved after the batch";
  EXPECT_EQ(state.error, std::nullopt);
}

TEST_F(SberJobs, AFinishedBatchSavesEvenWhenNoDateChanged) {
  // skip_existing is changed only in memory. Finding it false after a reload shows that Finished
  // wrote the settings even with no date to advance.
  state.settings.skip_existing = false;
  sber::JobSender job = start_download();
  job.send(Msg::Finished{{}, 0, 0, 0});
  state.poll_jobs();
  EXPECT_FALSE(sber::Settings::load(dir()).skip_existing);
}

TEST_F(SberJobs, LoginMessagesComeBeforeDownloadMessagesAndEachJobEndsOnlyByItsOwnMessages) {
  sber::JobSender download = start_download();
  // Both jobs run at once, each on its own channel, and both are drained by the same poll_jobs.
  sber::JobSender login = start_login();
  download.send(Msg::Progress{"загрузка"});
  login.send(Msg::Progress{"вход"});
  state.poll_jobs();
  // The download's "загрузка" is what remains in the status, so within one poll the login's
  // message was applied before the download's.
  EXPECT_EQ(state.status, "загрузка");

  // The login fails: it ends, the batch goes on and its messages keep coming.
  login.send(Msg::Failed{"вход не удался"});
  download.send(Msg::Skipped{"пропуск"});
  download.send(Msg::Progress{"после"});
  state.poll_jobs();
  EXPECT_EQ(state.error, "вход не удался");
  EXPECT_FALSE(state.login.has_value());
  EXPECT_TRUE(state.download_rx.has_value());
  EXPECT_TRUE(state.busy()) << "the batch still runs";
  EXPECT_EQ(state.status, "после");
  EXPECT_THAT(state.skipped, ElementsAre("пропуск"));
  // send returns true because the download's receiver is still held by the state.
  EXPECT_TRUE(download.send(Msg::Finished{{}, 0, 1, 0}));
  state.poll_jobs();
  EXPECT_EQ(state.status, "Готово: скачано 0, пропущено 1, ошибок 0.");
  EXPECT_FALSE(state.busy());

  // A failed batch leaves a running login alone.
  login = start_login();
  download = start_download();
  download.send(Msg::Failed{"пакет прерван"});
  state.poll_jobs();
  EXPECT_EQ(state.error, "пакет прерван");
  EXPECT_TRUE(state.login.has_value());
  EXPECT_FALSE(state.download_rx.has_value());
  EXPECT_TRUE(state.busy());
  // The login's receiver survived the batch's failure, so sending to it still succeeds.
  EXPECT_TRUE(login.send(Msg::Progress{"жду браузер"}));
}

TEST_F(SberJobs, AFailedJobShowsItsErrorAndEmptiesTheStatus) {
  sber::JobSender job = start_login();
  // OpenUrl is built here with only the address.
  job.send(Msg::OpenUrl{"https://" + kAuthHost + "/a"});
  job.send(Msg::Failed{"время ожидания истекло"});
  state.poll_jobs();
  EXPECT_EQ(state.error, "время ожидания истекло");
  // A failure empties the status, ends the login and keeps the page address, so the user can still
  // paste the address back.
  EXPECT_EQ(state.status, "");
  EXPECT_FALSE(state.busy() || state.login.has_value());
  EXPECT_EQ(login_url(), "https://" + kAuthHost + "/a") << "kept for pasting the address";
  // Waits until the stub has received the one address the OpenUrl asked it to open.
  browser.wait_for_calls(1);
}

TEST_F(SberJobs, AnAddressOfAnotherSchemeIsNotOpenedButTheLoginGoesOn) {
  sber::JobSender job = start_login();
  job.send(Msg::OpenUrl{"file:///etc/passwd"});
  ::testing::internal::CaptureStderr();
  state.poll_jobs();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "не удалось открыть браузер: открываются только адреса http:// и https://; ссылка: file:///etc/passwd\n");
  EXPECT_EQ(login_url(), "file:///etc/passwd");
  EXPECT_EQ(state.status, "Открыл страницу входа в браузере. Подтвердите доступ…");
  EXPECT_TRUE(state.busy());

  // Only the next, proper address reaches the desktop.
  job.send(Msg::OpenUrl{"https://" + kAuthHost + "/b"});
  state.poll_jobs();
  EXPECT_EQ(browser.wait_for_calls(1), (std::vector<std::vector<std::string>>{{"https://" + kAuthHost + "/b"}}));
}

TEST_F(SberJobs, AJobWhoseWorkerVanishedWithoutItsLastMessageEndsWithAnError) {
  // Runs the same scenario for the login job and then for the download job.
  for (bool login_side : {true, false}) {
    state.error.reset();
    const auto running = [&] { return login_side ? state.login.has_value() : state.download_rx.has_value(); };
    {
      sber::JobSender job = login_side ? start_login() : start_download();
      job.send(Msg::Progress{"работаю"});
      state.poll_jobs();
      // While its sender is alive, a job that has sent nothing new keeps running and raises no
      // error.
      EXPECT_TRUE(state.busy() && running()) << "a running job without news stays as it is";
      EXPECT_EQ(state.error, std::nullopt);
      job.send(Msg::Progress{"последнее"});
    }  // the worker dies
    // The sender died after queuing its last message. The poll applies that message and then,
    // finding the channel closed with no final message, ends the job with the error.
    state.poll_jobs();
    EXPECT_EQ(state.status, "последнее");
    EXPECT_EQ(state.error, "задание прервалось без ответа");
    EXPECT_FALSE(state.busy() || running());
  }

  // A job that ended properly and then went away is no failure.
  {
    // The sender sends Finished and is then dropped, all before the poll runs.
    sber::JobSender job = start_download();
    job.send(Msg::Finished{{}, 0, 0, 0});
  }
  state.error.reset();
  state.poll_jobs();
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(state.status, "Готово: скачано 0, пропущено 0, ошибок 0.");
}

TEST_F(SberJobs, UserInfoFillsTheProfileThenTheAccountsAreRefreshed) {
  // The user-info reply gives a title and one account, while the account list fails with 500.
  serve(user_info, {200, R"({"OrgName": "ООО Ромашка", "accounts": [{"accountNumber": ")" + kFirst + R"("}]})"});
  serve(client_info, {500, "internal"});
  profile().access_token = "tok";
  profile().title = "";
  profile().accounts.clear();
  state.rebuild_client();
  state.load_user_info();
  EXPECT_EQ(profile().title, "ООО Ромашка");
  EXPECT_THAT(profile().accounts, ElementsAre(kFirst));
  // With the account list failing, the shown accounts come from the user-info reply.
  EXPECT_THAT(numbers(state.accounts), ElementsAre(kFirst));
  EXPECT_EQ(state.status, "Аккаунт: ООО Ромашка") << "the failed refresh leaves the status";
  EXPECT_THAT(state.error.value_or(""), StartsWith(kRefreshFailed));
  EXPECT_EQ(saved_profile().title, "ООО Ромашка");
  // The user-info request presented the same client certificate as the account requests do.
  EXPECT_EQ(bank.requests_to("/ic/sso/api/v2/oauth/user-info").at(0).client_cn, "ООО Ромашка");

  // Without user info the status says why, and the account refresh still runs.
  serve(user_info, {500, "down"});
  serve(client_info, {200, R"({"accounts": [{"accountNumber": ")" + kSecond + R"("}]})"});
  state.load_user_info();
  EXPECT_EQ(state.status, "Счета загружены: 1.");
  EXPECT_THAT(numbers(state.accounts), ElementsAre(kSecond));
  EXPECT_THAT(profile().accounts, ElementsAre(kFirst));
}

TEST_F(SberJobs, RebuildingTheClientFollowsTheCertificatePassword) {
  // A wrong password leaves the certificate unloaded with its own error. The general error and the
  // status are left untouched, and the certificate path points at the file in the program folder.
  state.cert_password = "wrong";
  state.error = "прежняя";
  state.rebuild_client();
  EXPECT_FALSE(state.cert_loaded);
  EXPECT_TRUE(state.cert_error.has_value());
  EXPECT_EQ(state.cert_path, dir() / "sber_cert.p12");
  EXPECT_EQ(state.error, "прежняя");
  EXPECT_EQ(state.status, "");

  state.cert_password = test_support::WindowBank::CERT_PASSWORD;
  profile().access_token = "tok";
  // The right password together with a stored token loads the certificate, marks the user logged
  // in, clears the old error and sets the ready status.
  state.rebuild_client();
  EXPECT_TRUE(state.cert_loaded);
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(state.status, "Сертификат загружен, можно авторизоваться.");

  // Extra roots that cannot be read make the construction fail: the old client stays.
  env.set("SBER_CA_CERT", (dir() / "missing.pem").string());
  profile().access_token = "";
  state.rebuild_client();
  ASSERT_TRUE(state.error.has_value());
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.client->tokens.access_token, "tok");
}

TEST_F(SberJobs, SavingTheSettingsRebuildsTheClientOrShowsTheSaveError) {
  profile().access_token = "tok";
  // Saving also rebuilds the client, so the client now holds the saved token.
  state.save_settings();
  EXPECT_EQ(state.status, "Настройки сохранены.");
  EXPECT_EQ(state.client->tokens.access_token, "tok");
  EXPECT_EQ(saved_profile().access_token, "tok");

  // The program folder is placed under a regular file, so writing the config there must fail.
  state.program_folder = dir() / "sber_cert.p12" / "inside-a-file";
  profile().access_token = "other";
  state.status.clear();
  state.save_settings();
  EXPECT_THAT(state.error.value_or(""), StartsWith("не удалось сохранить настройки: "));
  EXPECT_EQ(state.status, "");
  // The failed save skips the rebuild, so the client still holds "tok" and not "other".
  EXPECT_EQ(state.client->tokens.access_token, "tok") << "the client stays as it was";
}

TEST_F(SberJobs, ALoginWhoseTokensCouldNotBeSavedKeepsTheSaveErrorInView) {
  // The certificate is named by the environment, so the client still loads it from the unusable folder.
  env.set("SBER_CERT_PATH", (dir() / "sber_cert.p12").string());
  state.program_folder = dir() / "sber_cert.p12" / "inside-a-file";
  sber::JobSender job = start_login();
  job.send(Msg::AuthOk{sber::Resp{"tok", std::nullopt, std::nullopt}});
  state.poll_jobs();
  EXPECT_TRUE(state.cert_loaded);
  EXPECT_THAT(state.error.value_or(""), StartsWith("не удалось сохранить настройки: "));
  // The refresh ran after the save failed and set its own status. The error still shows the save
  // failure rather than being cleared.
  EXPECT_EQ(state.status, "Счета не найдены — добавьте номер счёта вручную.");
  EXPECT_TRUE(state.logged_in);
}

}  // namespace
