#pragma once
// The rows of the tabs "📬 Сбор с почты" and "⚙ Настройки", each drawn in the given area from the fields it shows
// or edits.

#include <cstdint>
#include <deque>
#include <string>

#include "app/mail_tab.h"
#include "app/ui.h"
#include "store/mail_settings.h"

namespace app {

// Mail tab.
// The access check and the two collections in one row, disabled as a whole while a mail job runs.
void mail_buttons(ui::Ui& ui, MailTab& mail);
// The log lines, oldest first, one monospace label each.
void mail_log_view(ui::Ui& ui, const std::deque<std::string>& log);

// Settings tab.
// The output folder field with the folder picker and the button that shows the folder in the file manager.
void output_folder_setting(ui::Ui& ui, MailTab& mail);
// The mailbox settings in a grid of labels and fields.
void mail_settings_grid(ui::Ui& ui, mail::Settings& config);
void mail_host_port_row(ui::Ui& ui, std::string& host, std::uint16_t& port);
// The automatic-collection switch and its interval.
void auto_collect_setting(ui::Ui& ui, bool& auto_enabled, std::uint32_t& auto_minutes);
// The save button and where the settings go.
void mail_settings_save_row(ui::Ui& ui, MailTab& mail);

}  // namespace app
