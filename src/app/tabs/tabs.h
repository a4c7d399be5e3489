#pragma once
// The bodies of the four working tabs, one file each in this folder. The window draws the selected one, once per
// frame, in a scroll area of its own; each draws from the state it is given and carries out what its rows asked for.

#include "app/mail_tab.h"
#include "app/sber_state.h"

namespace ui {
class Ui;
}

namespace app {

// "👤 Аккаунты" (accounts.cpp); applies the waiting bank job messages first.
void draw_accounts_tab(ui::Ui& ui, SberState& state);
// "🏦 Sber API" (sber_api.cpp); applies the waiting bank job messages first.
void draw_sber_api_tab(ui::Ui& ui, SberState& state);
// "📬 Сбор с почты" (mail.cpp); applies the waiting mail job messages first.
void draw_mail_tab(ui::Ui& ui, MailTab& mail);
// "⚙ Настройки" (settings.cpp); applies the waiting mail job messages first.
void draw_settings_tab(ui::Ui& ui, MailTab& mail);

}  // namespace app
