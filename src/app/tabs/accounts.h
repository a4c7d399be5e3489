#pragma once
// The rows of the tab "👤 Аккаунты" (SberState::accounts_tab), one function per row or section, each drawing into
// the area it is given. What the buttons do lives in app/accounts_actions.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/accounts_actions.h"
#include "app/sber_state.h"
#include "store/bank_settings.h"

namespace ui {
class Ui;
}

namespace app {

// "Режим:" with the radios "локально (сертификат на ПК)" and "через сервер". Changes use_broker in memory only.
void connection_mode_radio(ui::Ui& ui, bool& use_broker);

// The two rows of the broker grid: "Адрес сервера:" and "API-ключ:" (masked) with their fields.
void broker_settings_rows(ui::Ui& ui, std::string& broker_url, std::string& broker_api_key);

// "Проверить сервер", "🌐 Открыть страницу сервера", "💾 Сохранить настройки".
void broker_box(ui::Ui& ui, SberState& state);

// "Пароль сертификата:", the masked field and "Применить"; applying (also with Enter in the field) rebuilds the
// client with the password. The password is never saved.
void cert_password_row(ui::Ui& ui, SberState& state);

// One profile: its label (selectable), name and client id fields, whether it has a login, how many accounts it has
// chosen, and a delete button when there is more than one profile. Clicks become the frame's requests.
void profile_grid(ui::Ui& ui, std::size_t index, std::vector<sber::Profile>& profiles, std::uint64_t active_profile,
                  ProfileRequests& requests);

// "➕ Добавить аккаунт и войти" (sets the add-and-login request), "➕ Добавить без входа" (adds and saves at once),
// "💾 Сохранить" and the grey count of profiles.
void add_profile_row(ui::Ui& ui, bool& add_and_login, SberState& state);

// The field for the address the browser was sent to, and "Получить токен".
void paste_redirect_row(ui::Ui& ui, SberState& state);

// The body of the section "🔑 Вставить токены вручную (из личного кабинета)": a note, two masked fields and
// "Сохранить токены".
void manual_tokens_row(ui::Ui& ui, SberState& state);

}  // namespace app
