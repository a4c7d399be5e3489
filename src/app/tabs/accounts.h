#pragma once
// The rows of the tab "👤 Аккаунты" (draw_accounts_tab), one function per row or section, each drawing into the area
// it is given. A row only changes fields; what a click asks for beyond that comes back as a request that the tab
// carries out after the row. What the requests do lives in app/accounts_actions.h.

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

enum class BrokerRequest { None, Check, OpenPage, Save };
// "Проверить сервер", "🌐 Открыть страницу сервера", "💾 Сохранить настройки".
BrokerRequest broker_box(ui::Ui& ui);

// "Пароль сертификата:", the masked field and "Применить"; true when the password is to be applied (also with Enter
// in the field), which rebuilds the client with it. The password is never saved.
bool cert_password_row(ui::Ui& ui, std::string& cert_password);

// One profile: its label (selectable), name and client id fields, whether it has a login, how many accounts it has
// chosen, and a delete button when there is more than one profile. Clicks become the frame's requests.
void profile_grid(ui::Ui& ui, std::size_t index, std::vector<sber::Profile>& profiles, std::uint64_t active_profile,
                  ProfileRequests& requests);

// "➕ Добавить аккаунт и войти" (sets the add-and-login request), "➕ Добавить без входа" (adds a profile at once, to
// be saved by the save request), "💾 Сохранить" (the save request) and the grey count of profiles.
void add_profile_row(ui::Ui& ui, sber::Settings& settings, ProfileRequests& requests);

// The field for the address the browser was sent to, and "Получить токен"; true when that was clicked.
bool paste_redirect_row(ui::Ui& ui, std::string& code_input);

// The body of the section "🔑 Вставить токены вручную (из личного кабинета)": a note, two masked fields and
// "Сохранить токены"; true when that was clicked.
bool manual_tokens_row(ui::Ui& ui, std::string& access_token_input, std::string& refresh_token_input);

}  // namespace app
