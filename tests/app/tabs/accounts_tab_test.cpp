// The tab "👤 Аккаунты" in the headless window, driven as a user would, with real peers behind it: the fake bank
// over mutual TLS, the fake broker, the browser played by the test on the loopback listener, and a stand-in
// xdg-open that records what the tab asked the desktop to open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/tabs/accounts.h"
#include "app/tabs/tabs.h"
#include "app/ui.h"
#include "bank/login.h"
#include "platform/text.h"
#include "support/loopback_client.h"
#include "support/sandbox.h"
#include "support/ui_harness.h"
#include "support/window_bank.h"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::UiHarness;
using ui::Kind;
using test_support::titled_profile;
using Calls = std::vector<std::vector<std::string>>;

// Shown in gold in place of the password row when no certificate file is found.
const std::string kNoCertificate =
    "⚠ Сертификат не найден: положите .p12/.pfx рядом с программой (или задайте SBER_CERT_PATH).";
const std::string kManualSection = "🔑 Вставить токены вручную (из личного кабинета)";

// The window draws only the accounts tab, inside a scroll area with id "tab" in the right-hand
// panel, with an empty left-hand panel. The state it draws is the state of w.
class AccountsTab : public ::testing::Test {
 protected:
  AccountsTab()
      : window([this](platform::Frame& frame) {
          ui::panels(frame, "tabs", [](ui::Ui&) {}, [this](ui::Ui& area) {
            area.scroll_area({.id = "tab"}, [this](ui::Ui& body) { app::draw_accounts_tab(body, state); });
          });
        }) {}

  // Draws frames until `done` holds; fails the test when it does not within a minute.
  void frames_until(const std::function<bool()>& done) {
    // Draws frames with a 5 ms sleep between them until done holds or a minute has passed. The
    // final check reports the status and error if it still fails.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    window.frame();
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      window.frame();
    }
    ASSERT_TRUE(done()) << "status: " << state.status << "; error: " << state.error.value_or("");
  }
  // Clicks the login button and draws until the login page has been opened; gives its address.
  std::string start_browser_login() {
    // A first frame is drawn so the button exists before it is clicked.
    window.frame();
    window.click(Kind::Button, "🔑 Авторизоваться (СберБизнес ID)");
    frames_until([&] { return state.login_page.has_value(); });
    return state.login_page ? state.login_page->url : std::string();
  }
  const ui::Recorder& drawn() const { return window.drawn(); }
  std::size_t delete_buttons() const {
    std::size_t n = 0;
    // Counts the small trash buttons, which the tab draws one per profile row.
    for (const ui::Drawn& d : drawn().items) n += d.kind == Kind::SmallButton && d.text == "🗑";
    return n;
  }
  bool has_field(std::string_view hint) const {
    for (const ui::Drawn& d : drawn().items)
      if (d.kind == Kind::TextField && d.hint == hint) return true;
    return false;
  }
  std::optional<ui::Colour> colour_of(std::string_view text) const {
    // A missing label is a non-fatal failure here. The result is nullopt both then and for a label
    // drawn in the default colour.
    const ui::Drawn* d = drawn().find(Kind::Label, text);
    EXPECT_NE(d, nullptr) << text;
    return d ? d->colour : std::nullopt;
  }

  // w is declared before window, so state, a reference into w, is bound before the window's
  // callback can use it.
  test_support::WindowBank w;
  app::SberState& state = w.state;
  UiHarness window;
};

// --- layout --------------------------------------------------------------------------------------------------------

TEST_F(AccountsTab, LocalModeShowsTheCertificateAndEveryRowInOrder) {
  state.settings.profiles = {titled_profile("Основной", "tok"), titled_profile("Запасной")};
  state.settings.profiles[0].accounts = {"40702810938000012345", "40702810938000099999"};
  state.error = "ошибка";
  state.status = "статус";
  window.frame();

  // Collects the texts in draw order, leaving out text fields and scroll areas, whose text is not
  // a visible caption.
  std::vector<std::string> texts;
  for (const ui::Drawn& d : drawn().items)
    if (d.kind != Kind::TextField && d.kind != Kind::ScrollArea) texts.push_back(d.text);
  const std::vector<std::string> expected = {
      "Аккаунты Sber API", "", "Режим:", "локально (сертификат на ПК)", "через сервер",
      "Клиентский сертификат (mTLS)", "🔐 " + (w.dir() / "sber_cert.p12").string(), "Пароль сертификата:",
      "Применить", "✔ Сертификат загружен — mTLS готов", "", "Список аккаунтов",
      "Основной", "client_id:", "✔ вход есть", "счетов: 2", "🗑",
      "Запасной", "client_id:", "— нет входа", "счетов: 0", "🗑",
      "➕ Добавить аккаунт и войти", "➕ Добавить без входа", "💾 Сохранить", "всего: 2", "",
      "Вход: Основной", "🔑 Авторизоваться (СберБизнес ID)", "🚪 Выйти (забыть токен аккаунта)", kManualSection,
      "ошибка", "статус"};
  EXPECT_EQ(texts, expected);

  EXPECT_EQ(drawn().find(Kind::Radio, "локально (сертификат на ПК)")->value, "true");
  EXPECT_EQ(drawn().find(Kind::Radio, "через сервер")->value, "false");
  // Radios, selectables and collapsing headers report their state as the strings "true" and
  // "false".
  EXPECT_EQ(drawn().find(Kind::Selectable, "Основной")->value, "true");
  EXPECT_EQ(drawn().find(Kind::Selectable, "Запасной")->value, "false");
  EXPECT_EQ(drawn().find(Kind::Collapsing, kManualSection)->value, "false") << "closed at first";
  EXPECT_EQ(colour_of("🔐 " + (w.dir() / "sber_cert.p12").string()), ui::LIGHT_GREEN);
  EXPECT_EQ(colour_of("✔ Сертификат загружен — mTLS готов"), ui::LIGHT_GREEN);
  EXPECT_EQ(colour_of("✔ вход есть"), ui::LIGHT_GREEN);
  EXPECT_EQ(colour_of("— нет входа"), ui::GOLD);
  EXPECT_EQ(colour_of("счетов: 2"), ui::GREY);
  EXPECT_EQ(colour_of("всего: 2"), ui::GREY);
  EXPECT_EQ(colour_of("ошибка"), ui::LIGHT_RED);
  EXPECT_EQ(colour_of("статус"), ui::GOLD);
  // A label drawn in the default colour has no colour set.
  EXPECT_EQ(colour_of("Вход: Основной"), std::nullopt);
}

// What the window's load could not take from sber_config.json stands in gold under the status, until a save writes
// the file anew and the line of its copy takes its place.
TEST_F(AccountsTab, ASecretThatCouldNotBeUnprotectedIsNamedUnderTheStatusUntilASave) {
  sber::Settings settings;
  settings.use_broker = false;
  settings.profiles = {titled_profile("Основной", "tok")};
  {
    // The config is saved while XDG_DATA_HOME points at another folder. The token is then
    // protected with a key the test's own user cannot use, and App::create runs after the variable
    // is restored.
    test_support::ScopedEnv another_user("XDG_DATA_HOME", (w.dir() / "another-user").string());
    ASSERT_TRUE(settings.save(w.dir()));
  }
  app::App app = app::App::create(w.dir());
  // Only the settings and what the load reported are copied into the tab's state.
  state.settings = app.sber.settings;
  state.settings_not_read_whole = app.sber.settings_not_read_whole;
  state.settings_load_lines = app.sber.settings_load_lines;
  state.status = "статус";
  window.frame();
  const std::string line = "не удалось расшифровать access_token аккаунта «Основной» из sber_config.json: значение "
                           "защищено ключом другого пользователя или повреждено";
  std::vector<std::string> gold;
  for (const ui::Drawn& d : drawn().items) {
    if (d.kind == Kind::Label && d.colour == ui::GOLD) gold.push_back(d.text);
  }
  // The lost token leaves the profile without a login. The gold labels are then, in draw order,
  // that mark, the status and the load line.
  EXPECT_EQ(gold, (std::vector<std::string>{"— нет входа", "статус", line}));

  window.click(Kind::Button, "💾 Сохранить");
  window.frame();
  EXPECT_EQ(drawn().find(Kind::Label, line), nullptr);
  // After the save the load line is gone, and the label in its place is the text held in
  // kept_aside.
  ASSERT_TRUE(state.kept_aside.has_value());
  EXPECT_NE(drawn().find(Kind::Label, *state.kept_aside), nullptr);
}

TEST_F(AccountsTab, TheFieldsHaveTheirHintsAndWidths) {
  state.settings.use_broker = true;
  // Broker mode plus a login page in view brings out the broker grid and the field for pasting an
  // address. Opening the manual section adds the token fields.
  state.login_page = app::LoginPage{"https://sbi.sberbank.ru:9443/authorize?state=s", "s", state.settings.active_profile_mut().key};
  window.frame();
  window.click(Kind::Collapsing, kManualSection);

  struct Field {
    std::string hint;
    std::string value;
    float width;
    bool masked;
  } fields[] = {
      {"https://broker.invalid", w.broker.base_url(), 360, false},
      {"", "key-1", 360, true},
      {"название", "", 170, false},
      {"", "00000", 100, false},
      {"вставьте адрес из браузера (code=…)", "", 360, false},
      {"access_token", "", 420, true},
      {"refresh_token (необязательно)", "", 420, true},
  };
  std::vector<const ui::Drawn*> shown;
  for (const ui::Drawn& d : drawn().items)
    if (d.kind == Kind::TextField) shown.push_back(&d);
  ASSERT_EQ(shown.size(), std::size(fields));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i]->hint, fields[i].hint) << i;
    EXPECT_EQ(shown[i]->value, fields[i].value) << i;
    // Widths are compared within 1 unit; masked fields are the ones whose text is hidden.
    EXPECT_NEAR(shown[i]->rect.width, fields[i].width, 1.0f) << i;
    EXPECT_EQ(shown[i]->masked, fields[i].masked) << i;
  }
  EXPECT_NE(drawn().find(Kind::Grid, "broker_grid"), nullptr);

  state.settings.use_broker = false;
  window.frame();
  // In local mode the certificate password field appears, 220 wide and masked.
  const ui::Drawn& password = window.get(Kind::TextField, "", "пароль к .p12");
  EXPECT_NEAR(password.rect.width, 220.0f, 1.0f);
  EXPECT_TRUE(password.masked);
}

TEST_F(AccountsTab, WithoutACertificateTheGoldLineShowsAndNoPasswordRow) {
  fs::remove(w.dir() / "sber_cert.p12");
  // With the file removed, the rebuild finds no certificate and leaves cert_path empty.
  state.rebuild_client();
  ASSERT_EQ(state.cert_path, std::nullopt);
  window.frame();
  EXPECT_EQ(colour_of(kNoCertificate), ui::GOLD);
  EXPECT_EQ(drawn().find("Пароль сертификата:"), nullptr);
  EXPECT_EQ(drawn().find(Kind::Button, "Применить"), nullptr);
  EXPECT_NE(drawn().find(Kind::Button, "🔑 Авторизоваться (СберБизнес ID)"), nullptr);
}

TEST_F(AccountsTab, TheRightPasswordLoadsTheCertificateWithApplyOrEnter) {
  // Output is captured across both rounds, so the check below covers everything printed while
  // typing and applying.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (bool with_enter : {false, true}) {
    state.cert_password = "";
    state.rebuild_client();
    state.error.reset();
    ASSERT_FALSE(state.cert_loaded);
    window.frame();
    EXPECT_EQ(drawn().find("✔ Сертификат загружен — mTLS готов"), nullptr);
    // Before the right password is given, the certificate's error is drawn in red after a warning
    // sign.
    EXPECT_THAT(drawn().find(Kind::Label, "⚠ " + state.cert_error.value_or(""))->colour, ui::LIGHT_RED);

    window.type_into(window.get(Kind::TextField, "", "пароль к .p12"), w.CERT_PASSWORD);
    // ImGuiKey_None as the modifier makes this Enter alone.
    if (with_enter) window.key_chord(ImGuiKey_None, ImGuiKey_Enter);
    else window.click(Kind::Button, "Применить");
    window.frame();
    EXPECT_TRUE(state.cert_loaded) << with_enter;
    EXPECT_EQ(colour_of("✔ Сертификат загружен — mTLS готов"), ui::LIGHT_GREEN);
    EXPECT_EQ(state.status, "Сертификат загружен, можно авторизоваться.");
  }
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // The password appears neither in the printed output nor, after a save, in sber_config.json.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(w.CERT_PASSWORD))) << "typed, never printed";
  state.save_settings();
  EXPECT_THAT(test_support::read_text(w.dir() / "sber_config.json"),
              ::testing::Not(::testing::HasSubstr(w.CERT_PASSWORD)))
      << "the password is never saved";
}

// --- profiles ------------------------------------------------------------------------------------------------------

TEST_F(AccountsTab, OnlyMoreThanOneProfileHasDeleteButtons) {
  state.settings.profiles = {titled_profile("A")};
  window.frame();
  EXPECT_EQ(delete_buttons(), 0u);

  state.settings.profiles.push_back(titled_profile("B"));
  window.frame();
  EXPECT_EQ(delete_buttons(), 2u);
  // find gives the first match, so this clicks the first profile's button and deletes "A".
  window.click(Kind::SmallButton, "🗑");
  window.frame();
  EXPECT_EQ(state.settings.profiles, std::vector<sber::Profile>{titled_profile("B")});
  EXPECT_EQ(delete_buttons(), 0u);
}

TEST_F(AccountsTab, DeletingTheFirstOfThreeActivatesByNumber) {
  struct Case {
    std::uint64_t active;
    std::string now_active;
  } cases[] = {{2, "B"}, {1, "C"}};
  for (const Case& c : cases) {
    state.settings.profiles = {titled_profile("A"), titled_profile("B"), titled_profile("C")};
    state.settings.active_profile = c.active;
    window.frame();
    window.click(Kind::SmallButton, "🗑");  // the first is A's
    window.frame();
    EXPECT_EQ(drawn().find(Kind::Selectable, "A"), nullptr);
    EXPECT_EQ(drawn().find(Kind::Selectable, c.now_active)->value, "true");
    EXPECT_EQ(w.saved().profiles.size(), 2u);
  }
}

TEST_F(AccountsTab, ClickingTheSelectedProfileSavesAndListsItsAccountsAgain) {
  state.settings.profiles = {titled_profile("A", "token-a"), titled_profile("B")};
  window.frame();
  for (std::size_t click = 1; click <= 2; ++click) {
    window.click(Kind::Selectable, "A");
    // Each click, even on the profile that is already selected, sends one account request at once,
    // within the click.
    EXPECT_EQ(w.bank.requests_to("/fintech/api/v1/client-info").size(), click);
  }
  EXPECT_TRUE(fs::exists(w.dir() / "sber_config.json"));
}

TEST_F(AccountsTab, SelectingAProfileWithoutATokenEmptiesTheListWithoutARequest) {
  // Only A has a token; B has none.
  state.settings.profiles = {titled_profile("A", "token-a"), titled_profile("B")};
  state.accounts = {sber::Account{"40702810938000012345", "счёт", std::nullopt, std::nullopt}};
  window.frame();
  window.click(Kind::Selectable, "B");
  EXPECT_EQ(state.settings.active_profile, 1u);
  EXPECT_THAT(state.accounts, IsEmpty());
  // Selecting B empties the shown list, sends nothing to the bank and saves the new active index.
  EXPECT_THAT(w.bank.requests(), IsEmpty());
  EXPECT_EQ(w.saved().active_profile, 1u);
}

TEST_F(AccountsTab, AddingWithoutLoginCountsTheNewProfileInTheSameFrame) {
  state.settings.profiles = {titled_profile("A"), titled_profile("B"), titled_profile("C")};
  window.frame();
  window.click(Kind::Button, "➕ Добавить без входа");
  // The click's own frame already counts the new profile. It is named after its position, and its
  // zero-based index 3 becomes active.
  EXPECT_NE(drawn().find(Kind::Label, "всего: 4"), nullptr) << "the frame of the click";
  EXPECT_EQ(state.settings.profiles.back().title, "аккаунт 4");
  EXPECT_EQ(state.settings.active_profile, 3u);
  window.frame();
  EXPECT_EQ(drawn().find(Kind::Selectable, "аккаунт 4")->value, "true");
  EXPECT_EQ(w.saved().profiles.size(), 4u);
}

TEST_F(AccountsTab, CtrlNInBrokerModeAddsSavesChecksAndStartsTheDeviceLogin) {
  state.settings.use_broker = true;
  window.frame();
  window.key_chord(ImGuiMod_Ctrl, ImGuiKey_N);
  EXPECT_EQ(state.settings.profiles.size(), 2u);
  EXPECT_EQ(state.settings.profiles[1].title, "аккаунт 2");
  EXPECT_EQ(w.saved().profiles.size(), 2u);
  // Ctrl+N adds and saves the profile and checks the server's status at once. The device login
  // then runs over the following frames.
  EXPECT_EQ(w.broker.requests_to("/api/v1/status").size(), 1u);
  frames_until([&] { return !state.busy(); });
  EXPECT_EQ(state.settings.profiles[1].access_token, "broker-token");
  EXPECT_EQ(w.browser.wait_for_calls(1), (Calls{{"https://broker.example/confirm"}}));
  EXPECT_EQ(w.broker.requests_to("/api/v1/device/start").size(), 1u);

  // N without Ctrl adds no profile.
  window.key_chord(ImGuiKey_None, ImGuiKey_N);
  EXPECT_EQ(state.settings.profiles.size(), 2u) << "N alone adds nothing";
}

TEST_F(AccountsTab, TheModeRadioIsNotSavedByItself) {
  ASSERT_TRUE(state.settings.save(w.dir()));
  window.frame();
  // The radio changes the mode only in memory. Broker rows appear in the same frame, and the saved
  // file keeps the old mode.
  window.click(Kind::Radio, "через сервер");
  EXPECT_TRUE(state.settings.use_broker);
  EXPECT_NE(drawn().find(Kind::Button, "Проверить сервер"), nullptr) << "the frame of the click draws broker rows";
  EXPECT_EQ(drawn().find("Клиентский сертификат (mTLS)"), nullptr);
  EXPECT_FALSE(w.saved().use_broker) << "after a restart the old mode shows";
}

// --- logins ----------------------------------------------------------------------------------------------------------

TEST_F(AccountsTab, TheBrowserLoginShowsTheLinkBlockUntilTheTokensArrive) {
  // Gives the loopback port that stands in for the bank's redirect. The test then plays the
  // browser by sending the callback itself.
  const uint16_t port = w.redirect_to_loopback();
  const std::string url = start_browser_login();
  EXPECT_EQ(w.browser.wait_for_calls(1), (Calls{{url}}));
  EXPECT_EQ(colour_of("➡ Откройте ссылку и подтвердите доступ:"), ui::GOLD);
  EXPECT_NE(drawn().find(Kind::Mono, url), nullptr);
  EXPECT_EQ(drawn().find(Kind::Button, "🔑 Авторизоваться (СберБизнес ID)"), nullptr);
  window.click(Kind::Button, "📋 Скопировать ссылку");
  EXPECT_EQ(window.clipboard(), url);

  // The callback carries a code and the state taken from the page address; the fake bank answers
  // the exchange with "fresh-token".
  test_support::tcp_exchange(port, "GET /callback?code=c-1&state=" + *sber::query_param(url, "state") +
                                       " HTTP/1.1\r\n\r\n");
  frames_until([&] { return !state.busy(); });
  EXPECT_EQ(state.settings.profiles[0].access_token, "fresh-token");
  EXPECT_EQ(w.saved().profiles[0].access_token, "fresh-token");
  window.frame();
  EXPECT_EQ(drawn().find(Kind::Mono, url), nullptr);
  EXPECT_NE(drawn().find(Kind::Button, "🔑 Авторизоваться (СберБизнес ID)"), nullptr);
  EXPECT_NE(drawn().find(Kind::Button, "🚪 Выйти (забыть токен аккаунта)"), nullptr);
}

TEST_F(AccountsTab, AFailedLoginKeepsTheLinkBlockForThePastedAddress) {
  const uint16_t port = w.redirect_to_loopback();
  const std::string url = start_browser_login();
  // Sends 11 raw bytes to the listener. As the red error shows, the login fails because they hold
  // no code parameter.
  test_support::tcp_exchange(port, std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
  frames_until([&] { return !state.busy(); });
  EXPECT_EQ(colour_of("в redirect не было параметра code"), ui::LIGHT_RED);
  EXPECT_NE(drawn().find(Kind::Mono, url), nullptr);

  const ui::Drawn& field = window.get(Kind::TextField, "", "вставьте адрес из браузера (code=…)");
  // The code in this address comes with a state other than the page's, so it is refused before any
  // token request reaches the bank.
  window.type_into(field, "https://localhost:28016/?code=forged&state=other");
  window.click(Kind::Button, "Получить токен");
  window.frame();
  EXPECT_THAT(state.error.value_or(""), StartsWith("в адресе неверный параметр state"));
  EXPECT_THAT(w.bank.requests_to("/ic/sso/api/v2/oauth/token"), IsEmpty());

  // The input is set directly and a frame is drawn so the field shows it. The click then sends the
  // right state.
  state.code_input = "https://localhost:28016/?code=good&state=" + *sber::query_param(url, "state");
  window.frame();
  window.click(Kind::Button, "Получить токен");
  window.frame();
  EXPECT_EQ(state.settings.profiles[0].access_token, "fresh-token");
  EXPECT_EQ(drawn().find(Kind::Mono, url), nullptr);
  // A successful exchange removes both the link block and the paste field.
  EXPECT_FALSE(has_field("вставьте адрес из браузера (code=…)"));
}

TEST_F(AccountsTab, TheLoginButtonWithoutAClientSaysSo) {
  state.client.reset();
  window.frame();
  window.click(Kind::Button, "🔑 Авторизоваться (СберБизнес ID)");
  EXPECT_EQ(colour_of("клиент не создан — проверьте настройки и сертификат"), ui::LIGHT_RED);
  // Without a client the click only shows the red hint, and no login job starts.
  EXPECT_FALSE(state.login.has_value());
}

TEST_F(AccountsTab, ManualTokensAndLogout) {
  window.frame();
  window.click(Kind::Collapsing, kManualSection);
  EXPECT_EQ(colour_of("ЛК Sber API → сервис → «Ключи доступа» → «Сгенерировать ключ». Токен пишется в активный "
                      "аккаунт."),
            ui::GREY);
  // An access token of only spaces counts as none. Nothing is saved and no config file appears.
  window.type_into(window.get(Kind::TextField, "", "access_token"), "   ");
  window.click(Kind::Button, "Сохранить токены");
  window.frame();
  EXPECT_EQ(colour_of("введите access_token"), ui::LIGHT_RED);
  EXPECT_FALSE(fs::exists(w.dir() / "sber_config.json"));

  state.access_token_input = "manual-token";
  window.frame();
  window.click(Kind::Button, "Сохранить токены");
  window.frame();
  EXPECT_EQ(w.saved().profiles[0].access_token, "manual-token");
  // A successful save clears the input field and shows the profile as logged in.
  EXPECT_EQ(window.get(Kind::TextField, "", "access_token").value, "");
  EXPECT_EQ(colour_of("✔ вход есть"), ui::LIGHT_GREEN);

  // Logging out empties the saved token, sets the status and removes the logout button.
  window.click(Kind::Button, "🚪 Выйти (забыть токен аккаунта)");
  window.frame();
  EXPECT_EQ(w.saved().profiles[0].access_token, "");
  EXPECT_EQ(state.status, "Токены аккаунта удалены.");
  EXPECT_EQ(drawn().find(Kind::Button, "🚪 Выйти (забыть токен аккаунта)"), nullptr);
  EXPECT_EQ(colour_of("— нет входа"), ui::GOLD);
}

// --- broker ----------------------------------------------------------------------------------------------------------

TEST_F(AccountsTab, TheServerCheckShowsTheBrokersStatusLines) {
  state.settings.use_broker = true;
  window.frame();
  // The warning about the server's certificate password appears only after a check reports it.
  EXPECT_EQ(drawn().find("🟡 на сервере не введён пароль к сертификату банка — откройте страницу сервера"), nullptr);

  window.click(Kind::Button, "Проверить сервер");
  window.frame();
  EXPECT_EQ(colour_of("🟢 сервер 1.2.3: сертификат загружен, API готов"), ui::LIGHT_GREEN);
  EXPECT_EQ(colour_of("сервер broker v1.2.3: сертификат загружен"), ui::GOLD);

  // Reports the server's certificate as not loaded. The warning and both error lines then appear,
  // and the server login button stays enabled.
  w.set_reply("/api/v1/status", {200, R"({"service":"broker","version":"2","cert_loaded":false,"cert_error":"bad"})"});
  window.click(Kind::Button, "Проверить сервер");
  window.frame();
  EXPECT_EQ(colour_of("🟡 на сервере не введён пароль к сертификату банка — откройте страницу сервера"), ui::GOLD);
  EXPECT_EQ(colour_of("ошибка сертификата: bad"), ui::LIGHT_RED);
  EXPECT_EQ(colour_of("сертификат на сервере: bad"), ui::LIGHT_RED);
  EXPECT_EQ(drawn().find(Kind::Button, "🔑 Войти через сервер (СберБизнес ID)")->enabled, true);
}

// A broker whose login reply and account list hold terminal codes, line breaks, a line separator and a right-to-left
// override: the title and the accounts lose them before the window keeps, saves or draws them, and every line the
// tab draws shows no such character.
TEST_F(AccountsTab, AHostileBrokerLoginAndAccountListAreCleanedBeforeTheyAreKeptSavedOrDrawn) {
  w.set_reply("/api/v1/device/poll",
              {200, R"({"status":"done","access_token":"broker-token","profile":{
                  "title":"Evil\n\u001b[2J\u001b]0;pwned\u0007 title",
                  "accounts":[{"account_number":"40702810938000012345\u001b[8m"},
                              {"account_number":"4070\u2028\u202efdp"}]}})"});
  w.set_reply("/api/v1/accounts", {500, "x\r\nИТОГО\x1b]0;t\x07"});
  state.settings.use_broker = true;
  state.settings.profiles = {titled_profile("")};
  window.frame();
  window.click(Kind::Button, "🔑 Войти через сервер (СберБизнес ID)");
  frames_until([&] { return !state.busy(); });
  window.frame();

  // Each hidden character is replaced by one U+FFFD while the visible text stays. For example, the
  // line separator and the right-to-left override give two replacement characters in a row.
  const std::string title = "Evil\uFFFD\uFFFD[2J\uFFFD]0;pwned\uFFFD title";
  const std::vector<std::string> accounts = {"40702810938000012345\uFFFD[8m", "4070\uFFFD\uFFFDfdp"};
  EXPECT_EQ(state.settings.profiles[0].title, title);
  EXPECT_EQ(state.settings.profiles[0].accounts, accounts);
  EXPECT_EQ(w.saved().profiles[0].title, title);
  EXPECT_EQ(w.saved().profiles[0].accounts, accounts);
  EXPECT_EQ(state.status, "Вход выполнен: " + title);
  EXPECT_EQ(colour_of("Вход выполнен: " + title), ui::GOLD);
  // The error body from the failed account list is shown with escapes such as \r\n and \x1b rather
  // than replacement characters. Only the newline before the manual hint remains a real line
  // break.
  EXPECT_EQ(colour_of("не удалось получить список счетов: счета: HTTP 500 Internal Server Error "
                      "x\\r\\nИТОГО\\x1b]0;t\\x07\nМожно добавить счёт вручную."),
            ui::LIGHT_RED);
  EXPECT_NE(drawn().find(Kind::Selectable, title), nullptr);
  for (const std::string& text : drawn().texts()) {
    // next_char decodes one character and moves pos past it. Every drawn character other than a
    // newline must be visible.
    for (size_t pos = 0; pos < text.size();) {
      const char32_t c = platform::next_char(text, pos);
      EXPECT_FALSE(c != U'\n' && platform::is_hidden_char(c)) << text;
    }
  }

  w.set_reply("/api/v1/accounts",
              {200, R"({"accounts":[{"account_number":"40702810938000012345\u001b[8m","name":"Счёт\r\n\u2066x"}]})"});
  state.refresh_accounts();
  EXPECT_EQ(state.accounts, (std::vector<sber::Account>{{accounts[0], "Счёт\uFFFD\uFFFD\uFFFDx", {}, {}}}));
  EXPECT_EQ(state.status, "Счета загружены: 1.");
}

TEST_F(AccountsTab, TheServerPageOpensTheTrimmedAddress) {
  state.settings.use_broker = true;
  // The address has spaces on both sides, and the browser receives it without them.
  state.settings.broker_url = " https://broker.example/ ";
  window.frame();
  window.click(Kind::Button, "🌐 Открыть страницу сервера");
  EXPECT_EQ(w.browser.wait_for_calls(1), (Calls{{"https://broker.example/"}}));
}

}  // namespace

// --- in the whole window -------------------------------------------------------------------------------------------

TEST(AccountsTabInTheWindow, CtrlNAddsALoginOnTheAccountsTabOnly) {
  test_support::WindowBank w;
  app::App app = app::App::create(w.dir());
  app.sber.settings.use_broker = true;
  app.sber.settings.broker_url = w.broker.base_url();
  UiHarness window([&](platform::Frame& frame) { app.update(frame); });

  // Ctrl+N on each of the other tabs adds no profile and sends nothing to the broker.
  for (app::Tab other : {app::Tab::Home, app::Tab::Statements, app::Tab::SberApi, app::Tab::Mail,
                         app::Tab::Settings}) {
    app.tab = other;
    window.frame();
    window.key_chord(ImGuiMod_Ctrl, ImGuiKey_N);
    EXPECT_EQ(app.sber.settings.profiles.size(), 1u) << static_cast<int>(other);
  }
  EXPECT_THAT(w.broker.requests(), IsEmpty());

  app.tab = app::Tab::Accounts;
  window.frame();
  // On the accounts tab the same chord adds a profile, checks the server and starts a login job.
  window.key_chord(ImGuiMod_Ctrl, ImGuiKey_N);
  EXPECT_EQ(app.sber.settings.profiles.size(), 2u);
  EXPECT_EQ(w.broker.requests_to("/api/v1/status").size(), 1u);
  EXPECT_TRUE(app.sber.login.has_value());
}
