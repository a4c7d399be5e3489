// What the accounts tab does besides drawing, against real peers: the browser login with the test playing the
// browser on the loopback listener, the pasted redirect address exchanged at the fake bank over mutual TLS, the
// broker check and device login at the fake broker, logout, tokens typed by hand, and the profile list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/accounts_actions.h"
#include "platform/channel.h"
#include "bank/login.h"
#include "support/loopback_client.h"
#include "support/sandbox.h"
#include "support/window_bank.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::titled_profile;
using Calls = std::vector<std::vector<std::string>>;

// Only the start of an error is compared (with StartsWith), so the reason that follows this prefix
// is not pinned by these tests.
const std::string kSaveFailed = "не удалось сохранить настройки: ";

// The profile titles in list order, so that a test can compare the whole list after an add or a
// delete in one expectation.
std::vector<std::string> titles(const sber::Settings& settings) {
  std::vector<std::string> out;
  for (const auto& p : settings.profiles) out.push_back(p.title);
  return out;
}

class AccountsActions : public ::testing::Test {
 protected:
  app::SberState& state = w.state;
  // The profile the actions work on, reached through active_profile_mut so that a test can set or
  // read its tokens in place.
  sber::Profile& active() { return state.settings.active_profile_mut(); }

  // sber_config.json turned into a folder: no save can replace it, whoever runs the test.
  void make_settings_unwritable() {
    // The file goes first because create_directories does not turn an existing file into a folder;
    // the entry inside keeps the folder from being empty.
    fs::remove(w.dir() / "sber_config.json");
    fs::create_directories(w.dir() / "sber_config.json" / "keep");
  }

  // A listener-route login in progress: started, its page opened (recorded by the stand-in browser) and shown.
  uint16_t start_login() {
    // The bank's redirect is pointed at a loopback listener; the port is given back so that the
    // test can play the browser on it.
    const uint16_t port = w.redirect_to_loopback();
    state.start_oauth_login();
    // EXPECT rather than ASSERT throughout, since gtest's ASSERT macros return void and this
    // helper returns the port; the status and busy flag are checked at once, before the page
    // exists.
    EXPECT_EQ(state.status, "Ожидание авторизации в браузере…");
    EXPECT_TRUE(state.busy());
    // The page is shown only after the login has started in the background, so the test polls for
    // it instead of checking it right away.
    w.poll_until([&] { return state.login_page.has_value(); });
    EXPECT_THAT(login_url(), StartsWith("https://" + std::string(w.AUTH_HOST) + ":9443/ic/sso/api/v2/oauth/authorize?"));
    EXPECT_EQ(w.browser.wait_for_calls(1), (Calls{{login_url()}}));
    return port;
  }
  // sber_config.json holds the profiles and the active one as the window has them.
  void expect_saved() {
    // Reads sber_config.json back through the fixture and compares the two things a profile action
    // must persist: the profile list and the active number.
    const sber::Settings saved = w.saved();
    EXPECT_EQ(saved.profiles, state.settings.profiles);
    EXPECT_EQ(saved.active_profile, state.settings.active_profile);
  }
  // The address of the login page in view, empty when none is.
  std::string login_url() const { return state.login_page ? state.login_page->url : std::string(); }
  // The state the bank sends back: the one of the address the browser was sent to.
  std::string login_state() const { return sber::query_param(login_url(), "state").value_or(""); }

  test_support::WindowBank w;
};

// --- profiles ---------------------------------------------------------------------------------------------------

TEST_F(AccountsActions, AddingWithoutLoginNumbersTheProfileActivatesAndSavesIt) {
  // Three profiles, so the new one is number 3 + 1 = 4 and its title is "аккаунт 4"; it lands at
  // index 3 and becomes active.
  state.settings.profiles = {titled_profile("A"), titled_profile("B"), titled_profile("C")};
  // A non-empty account list is set up so that the test can see that adding a profile does not
  // clear it.
  state.accounts = {sber::Account{"40702810938000012345", "счёт", std::nullopt, std::nullopt}};
  app::add_profile_without_login(state);

  ASSERT_EQ(state.settings.profiles.size(), 4u);
  EXPECT_EQ(state.settings.profiles[3], titled_profile("аккаунт 4"));
  EXPECT_EQ(state.settings.profiles[3].client_id, "00000");
  EXPECT_EQ(state.settings.active_profile, 3u);
  EXPECT_EQ(state.accounts.size(), 1u) << "the account list is left alone";
  expect_saved();
  EXPECT_EQ(state.status, "Настройки сохранены.");
}

// Each case lists the active index before, the index removed, the active index after and the
// titles left; the list always starts as A, B, C.
TEST_F(AccountsActions, DeletingKeepsTheActiveNumberWhileItIsInsideTheList) {
  struct Case {
    std::size_t active, remove, expected_active;
    std::vector<std::string> left;
  } cases[] = {
      {2, 0, 0, {"B", "C"}},  // C was active: the number 2 runs off the end, so B (0) becomes active
      {1, 0, 1, {"B", "C"}},  // B was active: the number 1 now names C
      {0, 2, 0, {"A", "B"}},
      {2, 2, 0, {"A", "B"}},
  };
  // Profiles, active number and accounts are reset each round, because the state carries over from
  // one case to the next.
  for (const Case& c : cases) {
    state.settings.profiles = {titled_profile("A"), titled_profile("B"), titled_profile("C")};
    state.settings.active_profile = c.active;
    state.accounts = {sber::Account{"40702810938000012345", "счёт", std::nullopt, std::nullopt}};
    app::carry_out(state, {.remove = c.remove});
    EXPECT_EQ(titles(state.settings), c.left);
    EXPECT_EQ(state.settings.active_profile, c.expected_active) << c.active << " " << c.remove;
    expect_saved();
    EXPECT_EQ(state.accounts.size(), 1u) << "the account list is left alone";
  }
}

// The client-info reply holds one account, so each successful listing ends with the status "Счета
// загружены: 1.".
TEST_F(AccountsActions, SelectingAProfileWithATokenSavesAndListsItsAccountsEveryTime) {
  w.set_reply("/fintech/api/v1/client-info", {200, R"({"accounts": [{"accountNumber": "40702810938000012345"}]})"});
  state.settings.profiles = {titled_profile("A", "token-a"), titled_profile("B")};
  // Selecting the profile that is already active still saves and asks the bank again: after click
  // n there are n client-info requests.
  for (int click = 1; click <= 2; ++click) {  // the second click is on the already selected profile
    app::carry_out(state, {.select = 0});
    EXPECT_EQ(state.settings.active_profile, 0u);
    expect_saved();
    EXPECT_EQ(w.bank.requests_to("/fintech/api/v1/client-info").size(), static_cast<std::size_t>(click));
    EXPECT_EQ(state.status, "Счета загружены: 1.");
    ASSERT_EQ(state.accounts.size(), 1u);
  }
  // The first listing used the selected profile's own token as its bearer token.
  EXPECT_EQ(w.bank.requests_to("/fintech/api/v1/client-info")[0].header("Authorization"), "Bearer token-a");
}

TEST_F(AccountsActions, SelectingAProfileWithoutATokenEmptiesTheListWithoutARequest) {
  // B's token is blank apart from spaces, which counts as no token.
  state.settings.profiles = {titled_profile("A", "token-a"), titled_profile("B", "  ")};
  state.accounts = {sber::Account{"40702810938000012345", "счёт", std::nullopt, std::nullopt}};
  app::carry_out(state, {.select = 1});
  EXPECT_EQ(state.settings.active_profile, 1u);
  EXPECT_THAT(state.accounts, IsEmpty());
  EXPECT_EQ(w.saved().active_profile, 1u);
  // Not a single request reached the fake bank, not only none to client-info.
  EXPECT_THAT(w.bank.requests(), IsEmpty());
}

// No status reply is set here, so the check gets the fake broker's default, version 1.2.3.
TEST_F(AccountsActions, AddAndLoginThroughTheBrokerAddsSavesChecksAndStartsTheDeviceLogin) {
  state.settings.use_broker = true;
  w.set_reply("/api/v1/accounts", {200, R"({"accounts": [{"account_number": "40702810938000012345"}]})"});
  app::carry_out(state, {.add_and_login = true});

  // The default profile has an empty title; the new one is numbered 1 + 1 = 2.
  EXPECT_EQ(titles(state.settings), (std::vector<std::string>{"", "аккаунт 2"}));
  EXPECT_EQ(state.settings.active_profile, 1u);
  // Read right after carry_out, before any polling: the new profile is already in the file while
  // the device login is still running.
  EXPECT_EQ(w.saved().profiles.size(), 2u) << "saved before the login";
  EXPECT_EQ(w.broker.requests_to("/api/v1/status").size(), 1u);
  ASSERT_TRUE(state.broker_status.has_value());
  EXPECT_EQ(state.broker_status->version, "1.2.3");
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(state.status, "вход через сервер…");
  EXPECT_TRUE(state.busy());
  ASSERT_TRUE(state.login.has_value());

  // Once the background login ends, the broker's confirm page was opened once and the token it
  // gave is in both the profile and the file.
  w.poll_until([&] { return !state.busy(); });
  EXPECT_EQ(w.browser.wait_for_calls(1), (Calls{{"https://broker.example/confirm"}}));
  EXPECT_EQ(state.settings.profiles[1].access_token, "broker-token");
  EXPECT_EQ(state.settings.profiles[1].title, "аккаунт 2") << "a title of the user's own stays";
  EXPECT_EQ(w.saved().profiles[1].access_token, "broker-token");
  EXPECT_EQ(state.login_page, std::nullopt);
  EXPECT_EQ(state.status, "Счета загружены: 1.");
  // This test sets no API key of its own, so the header carries the one the fixture starts with.
  EXPECT_EQ(w.broker.requests_to("/api/v1/device/start")[0].header("X-Api-Key"), "key-1");
}

TEST_F(AccountsActions, AddAndLoginInLocalModeWithoutAClientStartsNothing) {
  // The extra root named by the environment is gone: no client can be built.
  w.env.set("SBER_CA_CERT", (w.keys.path() / "gone.pem").string());
  state.client.reset();
  state.settings.profiles.push_back(titled_profile("B"));
  app::carry_out(state, {.add_and_login = true});
  // Two profiles before, so the new one is "аккаунт 3" at index 2; it is added, activated and
  // saved even though no login can start.
  EXPECT_EQ(titles(state.settings), (std::vector<std::string>{"", "B", "аккаунт 3"}));
  EXPECT_EQ(state.settings.active_profile, 2u);
  expect_saved();
  EXPECT_EQ(state.error, "клиент не создан — проверьте настройки и сертификат");
  EXPECT_FALSE(state.busy());
  EXPECT_FALSE(state.login.has_value());
}

// --- browser login and the pasted address -----------------------------------------------------------------------

TEST_F(AccountsActions, ABrowserLoginPlayedOnTheListenerStoresTheTokensInTheActiveProfile) {
  // The second profile is made active so that the test can check that the tokens reach it and not
  // the first.
  state.settings.profiles = {titled_profile("A"), titled_profile("B")};
  state.settings.active_profile = 1;
  const uint16_t port = start_login();
  // A raw HTTP request for the callback, carrying the code and the state of the shown page; the
  // listener must answer with the fixed redirect reply.
  EXPECT_EQ(test_support::tcp_exchange(
                port, "GET /callback?code=c-1&state=" + login_state() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            sber::redirect_reply());

  w.poll_until([&] { return !state.busy(); });
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(state.settings.profiles[1].access_token, "fresh-token");
  EXPECT_EQ(state.settings.profiles[1].refresh_token, "fresh-refresh");
  EXPECT_EQ(state.settings.profiles[0].access_token, "");
  expect_saved();
  EXPECT_EQ(state.login_page, std::nullopt);
  EXPECT_TRUE(state.logged_in);
  // The code from the callback was exchanged exactly once, and the exchange came with the client
  // certificate whose holder the fake bank records.
  auto exchanges = w.bank.requests_to("/ic/sso/api/v2/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_THAT(exchanges[0].body, HasSubstr("&code=c-1&"));
  EXPECT_EQ(exchanges[0].client_cn, "ООО Ромашка");
}

TEST_F(AccountsActions, AFailedLoginKeepsTheLinkSoThatThePastedAddressCompletesIt) {
  const uint16_t port = start_login();
  const std::string page = login_url();
  // The browser was sent to an https address: the listener gets a TLS handshake and no code.
  test_support::tcp_exchange(port, std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
  // The handshake carries no query, so the login ends with the error about the missing code while
  // the page stays for pasting.
  w.poll_until([&] { return !state.busy(); });
  EXPECT_EQ(state.error, "в redirect не было параметра code");
  EXPECT_EQ(login_url(), page) << "the link block stays";

  // The spaces around the pasted address are part of the test: the exchange below succeeds, so
  // they are trimmed before it is read.
  state.code_input = "  https://localhost:28016/?code=pasted-code&state=" + login_state() + "  ";
  app::exchange_pasted_redirect(state);
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_EQ(active().access_token, "fresh-token");
  EXPECT_EQ(w.saved().profiles[0].access_token, "fresh-token");
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.login_page, std::nullopt);
  // A completed exchange clears the page, the login job and the input field together.
  EXPECT_FALSE(state.login.has_value());
  EXPECT_EQ(state.code_input, "");
  // The user info (404 here) and then the account list were asked for with the new token.
  EXPECT_EQ(w.bank.requests_to("/ic/sso/api/v2/oauth/user-info").size(), 1u);
  // The fake bank's default account list is empty, which gives the status that asks for an account
  // number by hand.
  EXPECT_EQ(state.status, "Счета не найдены — добавьте номер счёта вручную.");
  auto exchanges = w.bank.requests_to("/ic/sso/api/v2/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_THAT(exchanges[0].body, HasSubstr("&code=pasted-code&"));
}

TEST_F(AccountsActions, APastedAddressIsRefusedBeforeAnyTokenRequest) {
  // A page whose state is "right-state", tied to the active profile's key.
  const app::LoginPage page{"https://sbi.sberbank.ru:9443/authorize?state=right-state", "right-state", active().key};
  struct Case {
    std::optional<app::LoginPage> login_page;
    std::string pasted;
    std::string error;  // a prefix
  } cases[] = {
      {page, "https://localhost:28016/?code=c&state=forged", "в адресе неверный параметр state"},
      {std::nullopt, "https://localhost:28016/?code=c&state=right-state", "в адресе неверный параметр state"},
      {page, "   ", "вставьте адрес из браузера"},
      {page, "https://localhost:28016/?error=access_denied", "банк вернул ошибку: access_denied "},
  };
  // An earlier error is set each round so that the test can see it replaced by the refusal.
  for (const Case& c : cases) {
    state.login_page = c.login_page;
    state.code_input = c.pasted;
    state.error = "старая ошибка";
    app::exchange_pasted_redirect(state);
    EXPECT_THAT(state.error.value_or(""), StartsWith(c.error)) << c.pasted;
    EXPECT_EQ(state.code_input, c.pasted) << "the field keeps its text";
  }
  // Every refusal came before any request: the fake bank saw none, and the profile got no token.
  EXPECT_THAT(w.bank.requests(), IsEmpty());
  EXPECT_EQ(active().access_token, "");
}

TEST_F(AccountsActions, APastedAddressNeedsAClientAndAnAcceptedExchange) {
  state.login_page = app::LoginPage{"https://sbi.sberbank.ru:9443/authorize?state=s", "s", active().key};
  state.code_input = "https://localhost:28016/?code=c&state=s";
  w.set_reply("/ic/sso/api/v2/oauth/token", {400, R"({"error":"invalid_grant"})"});
  app::exchange_pasted_redirect(state);
  // A refused exchange names the path, the HTTP status and the bank's body.
  EXPECT_EQ(state.error, R"(обмен кода не удался: /oauth/token: HTTP 400 Bad Request {"error":"invalid_grant"})");

  // Without a client the same pasted address fails before any request, and the page stays for
  // another try.
  state.client.reset();
  app::exchange_pasted_redirect(state);
  EXPECT_EQ(state.error, "клиент не создан");
  EXPECT_EQ(active().access_token, "");
  EXPECT_EQ(login_url(), "https://sbi.sberbank.ru:9443/authorize?state=s");
}

TEST_F(AccountsActions, AnExchangeWhoseTokensCannotBeSavedShowsTheSaveTextAndKeepsTheLink) {
  state.login_page = app::LoginPage{"https://sbi.sberbank.ru:9443/authorize?state=s", "s", active().key};
  state.code_input = "https://localhost:28016/?code=c&state=s";
  state.logged_in = false;
  // A running login job is handed over on one end of a channel; `job` holds the other end until
  // the test ends.
  auto [job, running] = platform::channel<sber::JobMsg>();
  state.login = app::LoginJob{std::move(running), active().key, {}};
  make_settings_unwritable();
  app::exchange_pasted_redirect(state);
  EXPECT_THAT(state.error.value_or(""), StartsWith(kSaveFailed));
  // The exchange succeeded, so the tokens are in the profile even though the file could not be
  // replaced.
  EXPECT_EQ(active().access_token, "fresh-token") << "the tokens are in memory";
  EXPECT_EQ(active().refresh_token, "fresh-refresh");
  // Because the save failed, the state is not marked as logged in, the page and the job stay
  // (still busy), and user info is never asked for.
  EXPECT_FALSE(state.logged_in);
  EXPECT_EQ(login_url(), "https://sbi.sberbank.ru:9443/authorize?state=s");
  EXPECT_TRUE(state.busy());
  EXPECT_THAT(w.bank.requests_to("/ic/sso/api/v2/oauth/user-info"), IsEmpty());
}

// --- logout and tokens by hand ----------------------------------------------------------------------------------

TEST_F(AccountsActions, LogoutForgetsTheTokensButKeepsTheProfile) {
  // The profile carries tokens, a title and account numbers, so that the test can see which of
  // them logout keeps.
  active() = titled_profile("Основной", "tok");
  active().refresh_token = "ref";
  active().accounts = {"40702810938000012345"};
  state.login_page = app::LoginPage{"https://sbi.sberbank.ru:9443/authorize?state=s", "s", active().key};
  state.accounts = {sber::Account{"40702810938000012345", "счёт", std::nullopt, std::nullopt}};
  state.logged_in = true;
  app::logout(state);
  EXPECT_EQ(state.status, "Токены аккаунта удалены.");
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_FALSE(state.logged_in);
  EXPECT_EQ(state.login_page, std::nullopt);
  EXPECT_THAT(state.accounts, IsEmpty());
  // The file keeps the title and the account numbers; only the two tokens are gone, and the client
  // holds none either.
  const sber::Profile saved = w.saved().profiles.at(0);
  EXPECT_EQ(saved.access_token, "");
  EXPECT_EQ(saved.refresh_token, "");
  EXPECT_EQ(saved.title, "Основной");
  EXPECT_EQ(saved.accounts, std::vector<std::string>{"40702810938000012345"});
  EXPECT_FALSE(state.client->has_tokens());
}

TEST_F(AccountsActions, LogoutWithAnUnwritableSettingsFileShowsTheErrorWithTheTokensGoneFromMemory) {
  active().access_token = "tok";
  active().refresh_token = "ref";
  state.logged_in = true;
  make_settings_unwritable();
  app::logout(state);
  EXPECT_THAT(state.error.value_or(""), StartsWith(kSaveFailed));
  // The tokens leave memory although the save failed, while logged_in stays true and no success
  // status is written.
  EXPECT_EQ(active().access_token, "");
  EXPECT_EQ(active().refresh_token, "");
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.status, "");
}

TEST_F(AccountsActions, ManualTokensOfBlanksAreRefusedAndNothingIsWritten) {
  // A token made only of spaces and a tab is refused as empty, and a refresh token alone is not
  // enough.
  state.access_token_input = " \t ";
  state.refresh_token_input = "ref";
  app::save_manual_tokens(state);
  EXPECT_EQ(state.error, "введите access_token");
  // The fixture starts without sber_config.json; a refused entry creates none.
  EXPECT_FALSE(fs::exists(w.dir() / "sber_config.json"));
  EXPECT_EQ(active().refresh_token, "");
}

TEST_F(AccountsActions, ManualTokensAreTrimmedSavedAndTheUserInfoRead) {
  w.set_reply("/ic/sso/api/v2/oauth/user-info", {200, R"({"userName": "Иванов"})"});
  state.access_token_input = "  manual-access ";
  state.refresh_token_input = " manual-refresh  ";
  app::save_manual_tokens(state);
  // Both tokens are stored trimmed, and the user info is asked for once with the trimmed access
  // token.
  EXPECT_EQ(active().access_token, "manual-access");
  EXPECT_EQ(active().refresh_token, "manual-refresh");
  EXPECT_EQ(w.saved().profiles.at(0).access_token, "manual-access");
  EXPECT_EQ(state.access_token_input, "");
  EXPECT_EQ(state.refresh_token_input, "");
  EXPECT_TRUE(state.logged_in);
  auto info = w.bank.requests_to("/ic/sso/api/v2/oauth/user-info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].header("Authorization"), "Bearer manual-access");
}

TEST_F(AccountsActions, ManualTokensWithAnOlderErrorAndNoCertificateAreSavedButTheFieldsStay) {
  // A wrong certificate password, so the rebuilt client has no certificate loaded.
  state.cert_password = "не тот пароль";
  state.rebuild_client();
  ASSERT_FALSE(state.cert_loaded);
  state.error = "старая ошибка";
  state.status = "";
  state.access_token_input = "manual-access";
  state.refresh_token_input = "";
  app::save_manual_tokens(state);
  // The earlier error stays as it was and the status stays empty; the token is still saved and
  // placed in the rebuilt client, but the fields are not cleared and no request goes out.
  EXPECT_EQ(state.error, "старая ошибка");
  EXPECT_EQ(w.saved().profiles.at(0).access_token, "manual-access");
  EXPECT_EQ(state.client->tokens.access_token, "manual-access") << "the client was rebuilt";
  EXPECT_EQ(state.access_token_input, "manual-access");
  EXPECT_EQ(state.status, "");
  EXPECT_THAT(w.bank.requests(), IsEmpty());
}

// --- broker ------------------------------------------------------------------------------------------------------

TEST_F(AccountsActions, TheServerCheckSavesAndShowsTheBrokersStatus) {
  struct Case {
    test_support::Reply reply;
    std::string status;
    std::optional<std::string> error;
  } cases[] = {
      {{200, R"({"service":"broker","version":"1.2.3","cert_loaded":true})"},
       "сервер broker v1.2.3: сертификат загружен", std::nullopt},
      {{200, R"({"service":"broker","version":"2","cert_loaded":false,"cert_error":"bad password"})"},
       "сервер broker v2: сертификат НЕ загружен", "сертификат на сервере: bad password"},
  };
  // The key is saved as typed, spaces included, but sent trimmed in the X-Api-Key header.
  state.settings.broker_api_key = "  key-2 ";
  for (const Case& c : cases) {
    w.set_reply("/api/v1/status", c.reply);
    state.error = "старая ошибка";
    app::check_broker(state);
    EXPECT_EQ(state.status, c.status);
    // The first case clears the earlier error; the second replaces it with the broker's
    // certificate error.
    EXPECT_EQ(state.error, c.error);
    ASSERT_TRUE(state.broker_status.has_value());
    EXPECT_EQ(state.broker_status->version, c.status == cases[0].status ? "1.2.3" : "2");
  }
  EXPECT_EQ(w.saved().broker_api_key, "  key-2 ") << "the edited key was saved first";
  EXPECT_EQ(w.broker.requests_to("/api/v1/status").back().header("X-Api-Key"), "key-2");
}

TEST_F(AccountsActions, AServerThatCannotBeReachedForgetsTheLastStatus) {
  struct Case {
    std::string url;
    std::string error;  // a prefix
  } cases[] = {
      {"ftp://broker.example", "сервер недоступен: адрес должен начинаться с https:// (или http:// для localhost)"},
      {"  ", "сервер недоступен: не задан адрес сервиса"},
      {"http://localhost:" + std::to_string(test_support::free_loopback_port()), "сервер недоступен: статус сервиса: "},
  };
  for (const Case& c : cases) {
    // A status is set before each case so that the test can see a failed check clear it.
    state.broker_status = broker::ServiceStatus{};
    state.settings.broker_url = c.url;
    app::check_broker(state);
    EXPECT_THAT(state.error.value_or(""), StartsWith(c.error)) << c.url;
    EXPECT_EQ(state.broker_status, std::nullopt);
  }
}

TEST_F(AccountsActions, TheBrokerLoginStopsAtEachFailureWithItsText) {
  state.settings.use_broker = true;
  state.broker_status = broker::ServiceStatus{.service = "прежний"};

  state.settings.broker_url = "ftp://broker.example";
  // A bad address stops the login with the address text alone, without the "сервер недоступен"
  // prefix the check adds.
  state.login_via_broker();
  EXPECT_EQ(state.error, "адрес должен начинаться с https:// (или http:// для localhost)");

  state.settings.broker_url = w.broker.base_url();
  w.set_reply("/api/v1/status", {401, "{}"});
  state.login_via_broker();
  EXPECT_EQ(state.error, "сервер недоступен: статус сервиса: брокер отклонил X-Api-Key (401)");
  // A refused key leaves the previous status in place; a reply without a certificate replaces it
  // with the new one.
  EXPECT_EQ(state.broker_status->service, "прежний") << "the last status stays";

  w.set_reply("/api/v1/status", {200, R"({"service":"broker","cert_loaded":false})"});
  state.login_via_broker();
  EXPECT_EQ(state.error,
            "на сервере не загружен сертификат банка — откройте адрес сервиса в браузере и введите пароль от .p12");
  EXPECT_EQ(state.broker_status->service, "broker");

  EXPECT_FALSE(state.busy());
  EXPECT_FALSE(state.login.has_value());
  // No failure started a job, and the broker saw no device login request.
  EXPECT_THAT(w.broker.requests_to("/api/v1/device/start"), IsEmpty());
}

TEST_F(AccountsActions, TheServerPageOpensOnlyWebAddresses) {
  state.settings.broker_url = "ftp://broker.example/";
  testing::internal::CaptureStderr();
  app::open_broker_page(state);
  // A non-web address is refused with a line on standard error that ends with the link as given.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "не удалось открыть браузер: открываются только адреса http:// и https://; ссылка: "
            "ftp://broker.example/\n");

  // Surrounding spaces and the line feed are trimmed before the address is opened.
  state.settings.broker_url = "  https://broker.example/admin \n";
  state.error.reset();
  app::open_broker_page(state);
  EXPECT_EQ(w.browser.wait_for_calls(1), (Calls{{"https://broker.example/admin"}})) << "one call, the web address";
  EXPECT_EQ(state.error, std::nullopt);
}

// --- secrets ------------------------------------------------------------------------------------------------------

TEST_F(AccountsActions, SecretsTypedOnTheTabReachNeitherTheOutputNorTheFileInTheClear) {
  const std::string access = "manual-access-5f1c9e";
  const std::string refresh = "manual-refresh-77ab30";
  const std::string api_key = "broker-key-c0ffee42";
  // Each secret is distinct and searched for as a substring of the output and of the file.
  const std::vector<std::string> secrets = {access, refresh, api_key, w.CERT_PASSWORD};

  // Both standard streams are captured for the whole run: saving tokens, the broker check, the
  // broker login to its end, and a refused page.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  state.cert_password = w.CERT_PASSWORD;
  state.rebuild_client();
  state.access_token_input = access;
  state.refresh_token_input = refresh;
  app::save_manual_tokens(state);
  state.settings.broker_api_key = api_key;
  app::check_broker(state);
  state.settings.use_broker = true;
  state.login_via_broker();
  w.poll_until([&] { return !state.busy(); });
  state.settings.broker_url = "ftp://broker.example";
  app::open_broker_page(state);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string file = test_support::read_text(w.dir() / "sber_config.json");
  // The file holds protected values, and none of the secrets appears in it in the clear.
  EXPECT_THAT(file, HasSubstr("enc:v1:"));
  for (const std::string& secret : secrets) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
    EXPECT_THAT(err, Not(HasSubstr(secret)));
    EXPECT_THAT(file, Not(HasSubstr(secret)));
  }
  EXPECT_FALSE(fs::exists(w.dir() / "logs")) << "nothing here writes a log";
  // Reading the file back through the fixture gives the typed key again, so the value was
  // protected rather than dropped.
  EXPECT_EQ(w.saved().broker_api_key, api_key) << "protected, not lost";
}

}  // namespace
