// The tab "👤 Аккаунты": the connection mode, the broker server or the client certificate, the logins (profiles),
// the login of the active profile and tokens entered by hand.

#include "app/tabs/accounts.h"
#include "app/tabs/tabs.h"

#include <fmt/format.h>

#include <string>

#include "app/ui.h"
#include "bank/client.h"
#include "platform/text.h"

namespace app {

namespace {

// The gold prompt, the address in monospace, its copy button and the pasted-address row; true when the pasted
// address is to be exchanged.
bool login_link_block(ui::Ui& ui, SberState& state, const std::string& url) {
  // Drawn only while a login page is in view; the caller exchanges the pasted address after the
  // whole block is drawn, never from inside the row.
  ui.coloured(ui::GOLD, "➡ Откройте ссылку и подтвердите доступ:");
  ui.mono(url);
  if (ui.button("📋 Скопировать ссылку")) ui.copy_to_clipboard(url);
  bool exchange = false;
  // The row closure cannot return a value, so the button result of paste_redirect_row is carried
  // out through `exchange`.
  ui.row([&](ui::Ui& row) { exchange = paste_redirect_row(row, state.code_input); });
  return exchange;
}

void broker_status_lines(ui::Ui& ui, const broker::ServiceStatus& status) {
  // Green when the broker reports its bank certificate loaded, gold otherwise; the version text
  // from the broker is passed through peer_excerpt before it is shown.
  if (status.cert_loaded) {
    ui.coloured(ui::LIGHT_GREEN,
                fmt::format("🟢 сервер {}: сертификат загружен, API готов", platform::peer_excerpt(status.version)));
  } else {
    ui.coloured(ui::GOLD, "🟡 на сервере не введён пароль к сертификату банка — откройте страницу сервера");
  }
  // This line does not depend on cert_loaded, so a loaded certificate with a reported error shows
  // both lines.
  if (status.cert_error) {
    ui.coloured(ui::LIGHT_RED, fmt::format("ошибка сертификата: {}", platform::peer_excerpt(*status.cert_error)));
  }
}

void certificate_lines(ui::Ui& ui, SberState& state) {
  ui.label("Клиентский сертификат (mTLS)");
  if (state.cert_path) {
    ui.coloured(ui::LIGHT_GREEN, fmt::format("🔐 {}", state.cert_path->string()));
    bool apply = false;
    // Either the Apply button or Enter on leaving the password field sets `apply`; the rebuild
    // then runs outside the row.
    ui.row([&](ui::Ui& row) { apply = cert_password_row(row, state.cert_password); });
    if (apply) state.rebuild_client();
    // Read after a possible rebuild in the same frame, so a successful Apply shows its green line
    // at once.
    if (state.cert_loaded) ui.coloured(ui::LIGHT_GREEN, "✔ Сертификат загружен — mTLS готов");
  } else {
    ui.coloured(ui::GOLD, std::string(sber::NO_CERTIFICATE_LINE));
  }
  // Shown whether or not a certificate path is set.
  if (state.cert_error) ui.coloured(ui::LIGHT_RED, fmt::format("⚠ {}", *state.cert_error));
}

}  // namespace

void connection_mode_radio(ui::Ui& ui, bool& use_broker) {
  ui.label("Режим:");
  ui.radio_value(use_broker, false, "локально (сертификат на ПК)");
  ui.radio_value(use_broker, true, "через сервер");
}

void broker_settings_rows(ui::Ui& ui, std::string& broker_url, std::string& broker_api_key) {
  ui.label("Адрес сервера:");
  // An empty address field shows the built-in broker address as its hint.
  ui.text_field(broker_url, {.hint = sber::BUILTIN_BROKER_URL, .width = 360});
  ui.end_row();
  ui.label("API-ключ:");
  ui.text_field(broker_api_key, {.password = true, .width = 360});
  ui.end_row();
}

BrokerRequest broker_box(ui::Ui& ui) {
  BrokerRequest request = BrokerRequest::None;
  // Buttons are checked in order, so if several report a click in one frame, the last one wins.
  if (ui.button("Проверить сервер")) request = BrokerRequest::Check;
  if (ui.button("🌐 Открыть страницу сервера")) request = BrokerRequest::OpenPage;
  if (ui.button("💾 Сохранить настройки")) request = BrokerRequest::Save;
  return request;
}

bool cert_password_row(ui::Ui& ui, std::string& cert_password) {
  ui.label("Пароль сертификата:");
  ui.text_field(cert_password, {.hint = "пароль к .p12", .password = true, .width = 220});
  // Enter counts only when the field has just lost focus with Enter pressed, so pressing Enter in
  // the field applies the password without a click.
  const bool entered = ui.last_lost_focus() && ui.key_pressed(ui::Key::Enter);
  return ui.button("Применить") || entered;
}

void profile_grid(ui::Ui& ui, std::size_t index, std::vector<sber::Profile>& profiles, std::uint64_t active_profile,
                  ProfileRequests& requests) {
  // `index` must be below profiles.size(); the caller passes each index of the list in turn.
  sber::Profile& profile = profiles[index];
  // Clicks only record the request; carry_out acts after every row is drawn, so the list does not
  // change while it is being walked.
  if (ui.selectable(profile.label(), index == active_profile)) requests.select = index;
  ui.text_field(profile.title, {.hint = "название", .width = 170});
  ui.label("client_id:");
  ui.text_field(profile.client_id, {.width = 100});
  if (profile.has_login()) ui.coloured(ui::LIGHT_GREEN, "✔ вход есть");
  else ui.coloured(ui::GOLD, "— нет входа");
  ui.coloured(ui::GREY, fmt::format("счетов: {}", profile.accounts.size()));
  // The delete button is hidden while only one profile remains, so this row can never empty the
  // list.
  if (profiles.size() > 1 && ui.small_button("🗑")) requests.remove = index;
}

void add_profile_row(ui::Ui& ui, sber::Settings& settings, ProfileRequests& requests) {
  if (ui.button("➕ Добавить аккаунт и войти")) requests.add_and_login = true;
  if (ui.button("➕ Добавить без входа")) {
    add_profile(settings);  // counted at once below; saved after the row
    requests.save = true;
  }
  if (ui.button("💾 Сохранить")) requests.save = true;
  ui.coloured(ui::GREY, fmt::format("всего: {}", settings.profiles.size()));
}

bool paste_redirect_row(ui::Ui& ui, std::string& code_input) {
  ui.text_field(code_input, {.hint = "вставьте адрес из браузера (code=…)", .width = 360});
  return ui.button("Получить токен");
}

bool manual_tokens_row(ui::Ui& ui, std::string& access_token_input, std::string& refresh_token_input) {
  ui.coloured(ui::GREY,
              "ЛК Sber API → сервис → «Ключи доступа» → «Сгенерировать ключ». Токен пишется в активный аккаунт.");
  ui.text_field(access_token_input, {.hint = "access_token", .password = true, .width = 420});
  ui.text_field(refresh_token_input, {.hint = "refresh_token (необязательно)", .password = true, .width = 420});
  return ui.button("Сохранить токены");
}

void draw_accounts_tab(ui::Ui& ui, SberState& state) {
  // Drained first, so job messages that arrived since the last frame are reflected in everything
  // this frame draws.
  state.poll_jobs();
  sber::Settings& settings = state.settings;
  ui.heading("Аккаунты Sber API");
  ui.separator();

  ui.row([&](ui::Ui& row) { connection_mode_radio(row, settings.use_broker); });
  if (settings.use_broker) {
    ui.grid("broker_grid", 2, {.across = 8, .down = 6},
            [&](ui::Ui& grid) { broker_settings_rows(grid, settings.broker_url, settings.broker_api_key); });
    BrokerRequest request = BrokerRequest::None;
    ui.row([&](ui::Ui& row) { request = broker_box(row); });
    // Broker requests run after their row is drawn; Save goes through save_settings, which also
    // rebuilds the client on success.
    switch (request) {
      case BrokerRequest::None: break;
      case BrokerRequest::Check: check_broker(state); break;
      case BrokerRequest::OpenPage: open_broker_page(state); break;
      case BrokerRequest::Save: state.save_settings(); break;
    }
    // Shown only once a broker status has been stored in the state.
    if (state.broker_status) broker_status_lines(ui, *state.broker_status);
  } else {
    certificate_lines(ui, state);
  }

  ui.separator();
  ui.label("Список аккаунтов");
  ProfileRequests requests;
  // Ctrl+N has the same effect as the add-and-login button.
  if (ui.key_pressed(ui::Key::N, /*with_ctrl=*/true)) requests.add_and_login = true;
  for (std::size_t i = 0; i < settings.profiles.size(); ++i) {
    ui.row([&](ui::Ui& row) { profile_grid(row, i, settings.profiles, settings.active_profile, requests); });
  }
  ui.row([&](ui::Ui& row) { add_profile_row(row, settings, requests); });
  // Runs after all profile rows and the add row, so a select, removal or addition is applied to
  // the list in one place.
  carry_out(state, requests);

  ui.separator();
  ui.label(fmt::format("Вход: {}", settings.current_profile().label()));
  // While a login page is in view it replaces the login button, so no second login can be started
  // from here until the page is gone.
  if (state.login_page) {
    const std::string url = state.login_page->url;
    if (login_link_block(ui, state, url)) exchange_pasted_redirect(state);
  } else if (settings.use_broker) {
    if (ui.button("🔑 Войти через сервер (СберБизнес ID)")) state.login_via_broker();
  } else {
    if (ui.button("🔑 Авторизоваться (СберБизнес ID)")) state.start_oauth_login();
  }
  // Logout is offered only when the current profile has a login.
  if (settings.current_profile().has_login() && ui.button("🚪 Выйти (забыть токен аккаунта)")) logout(state);
  bool save_tokens = false;
  ui.collapsing("🔑 Вставить токены вручную (из личного кабинета)", [&](ui::Ui& section) {
    save_tokens = manual_tokens_row(section, state.access_token_input, state.refresh_token_input);
  });
  // The manual tokens are saved after the collapsing section has closed, outside its closure.
  if (save_tokens) save_manual_tokens(state);
  // The messages come last, so the outcome of any action taken earlier in this frame shows in the
  // same frame.
  if (state.error) ui.coloured(ui::LIGHT_RED, *state.error);
  if (!state.status.empty()) ui.coloured(ui::GOLD, state.status);
  for (const std::string& line : state.settings_load_lines) ui.coloured(ui::GOLD, line);
  if (state.kept_aside) ui.coloured(ui::GOLD, *state.kept_aside);
}

}  // namespace app
