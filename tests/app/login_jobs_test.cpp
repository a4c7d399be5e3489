// A login next to a batch download, and logins that outlive the state they were started in, against real peers:
// the fake bank (over mutual TLS, the test playing the browser on the login's loopback listener) and a fake broker
// whose statement order waits until the test lets it go, so that the batch is still running while a login ends or
// a profile is deleted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/accounts_actions.h"
#include "app/sber_download.h"
#include "app/sber_state.h"
#include "bank/login.h"
#include "platform/tcp.h"
#include "support/loopback_client.h"
#include "support/statement_bank.h"
#include "support/window_bank.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::titled_profile;

const std::string kAccount = "40702810938000012345";
const std::string kDay = "2024-02-01";  // the date of the broker's sample statement

// Holds the broker's statement orders until opened; opens when it goes, so that the server can stop.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class LoginJobs : public ::testing::Test {
 protected:
  LoginJobs() {
    broker.post("/api/v1/statement", [this](const httplib::Request&, httplib::Response& res) {
      gate.wait();
      res.set_content(R"({"taskId": 5, "tasksPath": ")" + kAccount + R"("})", "application/json");
    });
    broker.get("/api/v1/accounts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"accounts": []})", "application/json");
    });
    test_support::serve_broker_statements(broker);
    broker.start();
    sber::Settings& settings = state.settings;
    settings.use_broker = true;  // the batch goes through the broker; the browser login takes the direct route
    settings.broker_url = broker.base_url();
    settings.broker_api_key = "key";
    settings.profiles = {titled_profile("A", "tok-a"), titled_profile("B")};
    settings.profiles[0].accounts = {kAccount};
    settings.profiles[0].client_id = "111";
    settings.profiles[1].client_id = "222";
    settings.active_profile = 0;
    state.rebuild_client();
    state.status.clear();
  }

  sber::Profile& profile(size_t i) { return state.settings.profiles.at(i); }

  // A browser login of the active profile on the loopback listener, its page opened.
  uint16_t start_login() {
    const uint16_t port = w.redirect_to_loopback();
    state.start_oauth_login();
    w.poll_until([&] { return state.login_page.has_value(); });
    return port;
  }
  std::string login_state() const {
    return sber::query_param(state.login_page ? state.login_page->url : "", "state").value_or("");
  }
  // Plays the browser that comes back with the code.
  void redirect_with_code(uint16_t port, const std::string& code) {
    EXPECT_EQ(test_support::tcp_exchange(port, "GET /callback?code=" + code + "&state=" + login_state() +
                                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              sber::redirect_reply());
  }

  void start_batch() {
    app::start_download(state, {app::DownloadTask{kAccount, kDay, 0}});
    ASSERT_TRUE(state.download_rx.has_value()) << state.error.value_or("");
  }
  void expect_batch_done() {
    w.poll_until([&] { return !state.download_rx.has_value(); });
    EXPECT_EQ(state.status, "Готово: скачано 1, пропущено 0, ошибок 0.");
    const fs::path file = w.dir() / "выписки" / kDay / ("Сбербанк_" + kAccount + ".txt");
    EXPECT_EQ(state.files, std::vector<fs::path>{file});
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(profile(0).last_downloaded, (std::map<std::string, std::string>{{kAccount, kDay}}));
    EXPECT_EQ(w.saved().profiles.at(0).last_downloaded, profile(0).last_downloaded);
  }

  test_support::WindowBank w;
  app::SberState& state = w.state;
  test_support::FakeBroker broker;
  Gate gate;  // declared after the broker: opened before the broker stops
};

TEST_F(LoginJobs, ALoginThatFailsDuringABatchLeavesTheBatchRunningToItsEnd) {
  start_batch();
  // The login's port is taken: it fails at once.
  auto holder = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(holder.has_value());
  state.settings.redirect_uri = "http://127.0.0.1:" + std::to_string(holder->port());
  state.rebuild_client();
  state.start_oauth_login();
  w.poll_until([&] { return !state.login.has_value(); });
  EXPECT_THAT(state.error.value_or(""), HasSubstr("не удалось слушать порт"));
  EXPECT_TRUE(state.download_rx.has_value()) << "the batch is not the login's to end";
  EXPECT_TRUE(state.busy());

  gate.open();
  expect_batch_done();
  EXPECT_FALSE(state.busy());
}

TEST_F(LoginJobs, ALoginThatSucceedsDuringABatchKeepsTheBatchAndBusy) {
  const uint16_t port = start_login();
  start_batch();
  redirect_with_code(port, "c-1");
  w.poll_until([&] { return !state.login.has_value(); });
  EXPECT_EQ(profile(0).access_token, "fresh-token");
  EXPECT_TRUE(state.logged_in);
  EXPECT_TRUE(state.download_rx.has_value());
  EXPECT_TRUE(state.busy()) << "the download button stays disabled while the batch runs";

  gate.open();
  expect_batch_done();
  EXPECT_FALSE(state.busy());
}

TEST_F(LoginJobs, TheTokensGoToTheProfileTheLoginWasStartedForWhicheverIsSelected) {
  const uint16_t port = start_login();  // for A
  app::carry_out(state, {.select = 1});
  ASSERT_EQ(state.settings.active_profile, 1u);
  redirect_with_code(port, "c-a");
  w.poll_until([&] { return !state.login.has_value(); });

  EXPECT_EQ(state.status, "Авторизация успешна.");
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(profile(0).access_token, "fresh-token");
  EXPECT_EQ(profile(1).access_token, "") << "B's own login is untouched";
  EXPECT_EQ(w.saved().profiles, state.settings.profiles);
  EXPECT_EQ(state.settings.active_profile, 1u);
  EXPECT_FALSE(state.logged_in) << "the selected profile B still has no login";
  EXPECT_EQ(state.login_page, std::nullopt);
  EXPECT_THAT(w.bank.requests_to("/ic/sso/api/v2/oauth/token").at(0).body, HasSubstr("client_id=111"));
}

TEST_F(LoginJobs, APastedAddressExchangesForTheLoginsProfileWithItsClient) {
  const uint16_t port = start_login();  // for A
  // The browser was sent to an https address: the listener gets no code, the address is pasted instead.
  test_support::tcp_exchange(port, std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
  w.poll_until([&] { return !state.login.has_value(); });
  app::carry_out(state, {.select = 1});
  state.code_input = "https://localhost:28016/?code=pasted&state=" + login_state();
  app::exchange_pasted_redirect(state);

  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(state.status, "Авторизация успешна, токен сохранён в sber_config.json.");
  EXPECT_EQ(profile(0).access_token, "fresh-token");
  EXPECT_EQ(profile(1).access_token, "");
  EXPECT_EQ(w.saved().profiles, state.settings.profiles);
  const auto exchanges = w.bank.requests_to("/ic/sso/api/v2/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_THAT(exchanges[0].body, HasSubstr("client_id=111"));
  EXPECT_THAT(exchanges[0].body, Not(HasSubstr("client_id=222")));
  EXPECT_THAT(w.bank.requests_to("/ic/sso/api/v2/oauth/user-info"), ::testing::IsEmpty())
      << "the user info of the selected profile B is not A's";
}

TEST_F(LoginJobs, ALoginWhoseProfileWasDeletedWritesNothingAndSaysSo) {
  app::carry_out(state, {.select = 1});
  const uint16_t port = start_login();  // for B
  app::carry_out(state, {.remove = 1});
  ASSERT_EQ(state.settings.profiles.size(), 1u);
  const sber::Settings before = w.saved();
  redirect_with_code(port, "c-b");
  w.poll_until([&] { return !state.login.has_value(); });

  EXPECT_EQ(state.error, app::LOGIN_PROFILE_GONE);
  EXPECT_EQ(state.status, "");
  EXPECT_EQ(profile(0).access_token, "tok-a") << "A is not B";
  EXPECT_EQ(w.saved(), before);
  EXPECT_EQ(state.login_page, std::nullopt);

  // The same for a pasted address.
  const uint16_t second = start_login();  // for A
  test_support::tcp_exchange(second, "GET / HTTP/1.1\r\n\r\n");
  w.poll_until([&] { return !state.login.has_value(); });
  state.settings.profiles.push_back(titled_profile("C"));
  app::carry_out(state, {.remove = 0});
  state.code_input = "https://localhost:28016/?code=pasted&state=" + login_state();
  app::exchange_pasted_redirect(state);
  EXPECT_EQ(state.error, app::LOGIN_PROFILE_GONE);
  EXPECT_EQ(profile(0).access_token, "");
  EXPECT_EQ(w.bank.requests_to("/ic/sso/api/v2/oauth/token").size(), 1u) << "no exchange for nobody";
}

TEST_F(LoginJobs, ANewLoginStopsTheListenerOfTheOneItReplaces) {
  state.settings.use_broker = false;
  const uint16_t port = start_login();
  const std::string first_state = login_state();
  state.login_page.reset();
  state.start_oauth_login();  // the same port
  w.poll_until([&] { return state.login_page.has_value(); });
  ASSERT_NE(login_state(), first_state);
  EXPECT_EQ(state.error, std::nullopt) << "the second login listens on the port";
  redirect_with_code(port, "c-2");
  w.poll_until([&] { return !state.login.has_value(); });
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(state.status, "Счета не найдены — добавьте номер счёта вручную.");
  EXPECT_EQ(profile(0).access_token, "fresh-token");
  EXPECT_THAT(w.bank.requests_to("/ic/sso/api/v2/oauth/token").at(0).body, HasSubstr("code=c-2"));

  // A login let go of in any other way frees its port as well, by the time it is gone.
  start_login();
  state.login.reset();
  EXPECT_TRUE(platform::TcpListener::bind("127.0.0.1", port).has_value());
}

// A batch for one profile while a profile is deleted: the last export date goes to the profile the task was started
// for, wherever the list has moved it, and to nobody when that profile itself is gone.
struct DeletedDuringBatch {
  size_t profiles;    // named A, B, C, D…, each with a login and the account
  size_t batch_for;   // the profile the one task is for
  size_t deleted;     // deleted while the batch runs
  std::string dated;  // the title of the profile that gets the date, empty for none
};

class ProfileDeletedDuringBatch : public LoginJobs, public ::testing::WithParamInterface<DeletedDuringBatch> {};

TEST_P(ProfileDeletedDuringBatch, TheDateGoesToTheTasksOwnProfileOrToNone) {
  const DeletedDuringBatch& c = GetParam();
  state.settings.profiles.clear();
  for (size_t i = 0; i < c.profiles; ++i) {
    state.settings.profiles.push_back(titled_profile(std::string(1, static_cast<char>('A' + i)), "tok"));
    state.settings.profiles.back().accounts = {kAccount};
  }
  app::start_download(state, {app::DownloadTask{kAccount, kDay, c.batch_for}});
  ASSERT_TRUE(state.download_rx.has_value()) << state.error.value_or("");
  app::carry_out(state, {.remove = c.deleted});
  ASSERT_EQ(state.settings.profiles.size(), c.profiles - 1);

  gate.open();
  w.poll_until([&] { return !state.download_rx.has_value(); });
  EXPECT_EQ(state.status, "Готово: скачано 1, пропущено 0, ошибок 0.");
  using Dates = std::map<std::string, std::string>;
  for (const sber::Profile& p : state.settings.profiles) {
    const Dates expected = p.title == c.dated ? Dates{{kAccount, kDay}} : Dates{};
    EXPECT_EQ(p.last_downloaded, expected) << p.title;
  }
  EXPECT_EQ(w.saved().profiles, state.settings.profiles);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileDeletedDuringBatch,
                         ::testing::Values(DeletedDuringBatch{3, 2, 0, "C"}, DeletedDuringBatch{4, 2, 0, "C"},
                                           DeletedDuringBatch{3, 2, 2, ""}, DeletedDuringBatch{4, 2, 2, ""}));

}  // namespace
