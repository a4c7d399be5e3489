// The tab "👤 Аккаунты": the connection mode, the broker server or the client certificate, the logins (profiles),
// the login of the active profile and tokens entered by hand.

#include "app/tabs/accounts.h"

#include <fmt/format.h>

#include <string>

#include "app/ui.h"
#include "platform/text.h"

namespace app {

namespace {

bool has_token(const sber::Profile& profile) { return !platform::trim(profile.access_token).empty(); }

// The gold prompt, the address in monospace, its copy button and the pasted-address row.
void login_link_block(ui::Ui& ui, SberState& state, const std::string& url) {
  ui.coloured(ui::GOLD, "➡ Откройте ссылку и подтвердите доступ:");
  ui.mono(url);
  if (ui.button("📋 Скопировать ссылку")) ui.copy_to_clipboard(url);
  ui.row([&](ui::Ui& row) { paste_redirect_row(row, state); });
}

void broker_status_lines(ui::Ui& ui, const broker::ServiceStatus& status) {
  if (status.cert_loaded) {
    ui.coloured(ui::LIGHT_GREEN,
                fmt::format("🟢 сервер {}: сертификат загружен, API готов", platform::peer_excerpt(status.version)));
  } else {
    ui.coloured(ui::GOLD, "🟡 на сервере не введён пароль к сертификату банка — откройте страницу сервера");
  }
  if (status.cert_error) {
    ui.coloured(ui::LIGHT_RED, fmt::format("ошибка сертификата: {}", platform::peer_excerpt(*status.cert_error)));
  }
}

void certificate_lines(ui::Ui& ui, SberState& state) {
  ui.label("Клиентский сертификат (mTLS)");
  if (state.cert_path) {
    ui.coloured(ui::LIGHT_GREEN, fmt::format("🔐 {}", state.cert_path->string()));
    ui.row([&](ui::Ui& row) { cert_password_row(row, state); });
    if (state.cert_loaded) ui.coloured(ui::LIGHT_GREEN, "✔ Сертификат загружен — mTLS готов");
  } else {
    ui.coloured(ui::GOLD,
                "⚠ Сертификат не найден: положите .p12/.pfx рядом с программой (или задайте SBER_CERT_PATH).");
  }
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
  ui.text_field(broker_url, {.hint = sber::BUILTIN_BROKER_URL, .width = 360});
  ui.end_row();
  ui.label("API-ключ:");
  ui.text_field(broker_api_key, {.password = true, .width = 360});
  ui.end_row();
}

void broker_box(ui::Ui& ui, SberState& state) {
  if (ui.button("Проверить сервер")) check_broker(state);
  if (ui.button("🌐 Открыть страницу сервера")) open_broker_page(state);
  if (ui.button("💾 Сохранить настройки")) state.save_settings();
}

void cert_password_row(ui::Ui& ui, SberState& state) {
  ui.label("Пароль сертификата:");
  ui.text_field(state.cert_password, {.hint = "пароль к .p12", .password = true, .width = 220});
  const bool entered = ui.last_lost_focus() && ui.key_pressed(ui::Key::Enter);
  if (ui.button("Применить") || entered) state.rebuild_client();
}

void profile_grid(ui::Ui& ui, std::size_t index, std::vector<sber::Profile>& profiles, std::uint64_t active_profile,
                  ProfileRequests& requests) {
  sber::Profile& profile = profiles[index];
  if (ui.selectable(profile.label(), index == active_profile)) requests.select = index;
  ui.text_field(profile.title, {.hint = "название", .width = 170});
  ui.label("client_id:");
  ui.text_field(profile.client_id, {.width = 100});
  if (has_token(profile)) ui.coloured(ui::LIGHT_GREEN, "✔ вход есть");
  else ui.coloured(ui::GOLD, "— нет входа");
  ui.coloured(ui::GREY, fmt::format("счетов: {}", profile.accounts.size()));
  if (profiles.size() > 1 && ui.small_button("🗑")) requests.remove = index;
}

void add_profile_row(ui::Ui& ui, bool& add_and_login, SberState& state) {
  if (ui.button("➕ Добавить аккаунт и войти")) add_and_login = true;
  if (ui.button("➕ Добавить без входа")) add_profile_without_login(state);
  if (ui.button("💾 Сохранить")) state.save_settings();
  ui.coloured(ui::GREY, fmt::format("всего: {}", state.settings.profiles.size()));
}

void paste_redirect_row(ui::Ui& ui, SberState& state) {
  ui.text_field(state.code_input, {.hint = "вставьте адрес из браузера (code=…)", .width = 360});
  if (ui.button("Получить токен")) exchange_pasted_redirect(state);
}

void manual_tokens_row(ui::Ui& ui, SberState& state) {
  ui.coloured(ui::GREY,
              "ЛК Sber API → сервис → «Ключи доступа» → «Сгенерировать ключ». Токен пишется в активный аккаунт.");
  ui.text_field(state.access_token_input, {.hint = "access_token", .password = true, .width = 420});
  ui.text_field(state.refresh_token_input, {.hint = "refresh_token (необязательно)", .password = true, .width = 420});
  if (ui.button("Сохранить токены")) save_manual_tokens(state);
}

void SberState::accounts_tab(ui::Ui& ui) {
  poll_jobs();
  ui.heading("Аккаунты Sber API");
  ui.separator();

  ui.row([&](ui::Ui& row) { connection_mode_radio(row, settings.use_broker); });
  if (settings.use_broker) {
    ui.grid("broker_grid", 2, {.across = 8, .down = 6},
            [&](ui::Ui& grid) { broker_settings_rows(grid, settings.broker_url, settings.broker_api_key); });
    ui.row([&](ui::Ui& row) { broker_box(row, *this); });
    if (broker_status) broker_status_lines(ui, *broker_status);
  } else {
    certificate_lines(ui, *this);
  }

  ui.separator();
  ui.label("Список аккаунтов");
  ProfileRequests requests;
  if (ui.key_pressed(ui::Key::N, /*with_ctrl=*/true)) requests.add_and_login = true;
  for (std::size_t i = 0; i < settings.profiles.size(); ++i) {
    ui.row([&](ui::Ui& row) { profile_grid(row, i, settings.profiles, settings.active_profile, requests); });
  }
  ui.row([&](ui::Ui& row) { add_profile_row(row, requests.add_and_login, *this); });
  carry_out(*this, requests);

  ui.separator();
  ui.label(fmt::format("Вход: {}", settings.current_profile().label()));
  if (login_page) {
    const std::string url = login_page->url;  // the row below may end the login
    login_link_block(ui, *this, url);
  } else if (settings.use_broker) {
    if (ui.button("🔑 Войти через сервер (СберБизнес ID)")) login_via_broker();
  } else {
    if (ui.button("🔑 Авторизоваться (СберБизнес ID)")) start_oauth_login();
  }
  if (has_token(settings.current_profile()) && ui.button("🚪 Выйти (забыть токен аккаунта)")) logout(*this);
  ui.collapsing("🔑 Вставить токены вручную (из личного кабинета)",
                [&](ui::Ui& section) { manual_tokens_row(section, *this); });
  if (error) ui.coloured(ui::LIGHT_RED, *error);
  if (!status.empty()) ui.coloured(ui::GOLD, status);
}

}  // namespace app
