#pragma once
// What the accounts tab does besides drawing: the broker server check and page, the code exchange of a pasted
// redirect address, logout, tokens entered by hand, and adding, selecting and deleting logins (profiles).
// The two login starters are members of SberState (accounts_actions.cpp).
//
// Everything here runs on the window thread and reports through the state's error and status lines. Nothing here
// writes a secret (certificate password, API key, tokens) anywhere but into sber_config.json, where the settings
// keep them protected; the certificate password is never saved at all.

#include <cstddef>
#include <optional>

#include "app/sber_state.h"
#include "store/bank_settings.h"

namespace app {

// What one frame of the accounts tab asks for while it draws the profile rows. Carried out after the rows, so that
// the list does not change while it is being drawn; every frame starts with none.
struct ProfileRequests {
  std::optional<std::size_t> select;  // a profile's label was clicked (also the selected one)
  std::optional<std::size_t> remove;  // a profile's delete button was clicked
  bool add_and_login = false;         // "➕ Добавить аккаунт и войти" or Ctrl+N
  bool save = false;                  // "💾 Сохранить", or a profile added by "➕ Добавить без входа"
};

// Appends a profile with the built-in client id titled "аккаунт <n>" (n: the number of profiles it makes) and
// makes it the active one. Does not save; the window's account list stays as it is. Returns its index.
std::size_t add_profile(sber::Settings& settings);

// "➕ Добавить без входа": add_profile, then save the settings at once.
void add_profile_without_login(SberState& state);

// Carries out the frame's requests in this order: save; add a profile, save and log in by the current mode; select
// (save, then list the accounts when the profile has a token, else empty the list without a request); delete (an
// active index that runs off the end becomes 0), then save.
void carry_out(SberState& state, const ProfileRequests& requests);

// "Проверить сервер": saves the settings, then asks the broker for its status. "сервер недоступен: {}" when the
// client cannot be built or the request fails (the last status is forgotten); else the status line names the
// service, its version and whether the bank certificate is loaded there, and a certificate error of the server
// shows as "сертификат на сервере: {}".
void check_broker(SberState& state);

// "🌐 Открыть страницу сервера": the broker address, trimmed, in the user's browser (web addresses only). A failure
// is written to standard error as "не удалось открыть браузер: {}; ссылка: {}"; the window shows nothing.
void open_broker_page(const SberState& state);

// "Получить токен": takes the code from the pasted address (only with the state of the login page this window
// opened), exchanges it for tokens, stores them in the active profile and saves, then reads the user's info.
void exchange_pasted_redirect(SberState& state);

// "🚪 Выйти (забыть токен аккаунта)": empties the active profile's tokens and saves. The profile, its accounts and
// dates stay.
void logout(SberState& state);

// "Сохранить токены": the tokens typed by hand into the active profile, saved. The fields are emptied only when no
// error is shown afterwards.
void save_manual_tokens(SberState& state);

}  // namespace app
