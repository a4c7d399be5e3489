#pragma once
// The rows of the tabs "📬 Сбор с почты" and "⚙ Настройки", each drawn in the given area from the fields it shows
// or edits. A row only changes fields; a click that asks for more (a job, a save, a dialog) comes back as a request
// that the tab carries out after the row.

#include <cstdint>
#include <deque>
#include <string>

#include "app/mail_tab.h"
#include "app/ui.h"
#include "store/mail_settings.h"

namespace app {

// Mail tab.
enum class MailRequest { None, Check, CollectNew, CollectAll };
// The access check and the two collections in one row, disabled as a whole while a mail job runs.
MailRequest mail_buttons(ui::Ui& ui, bool busy);
// The log lines, oldest first, one monospace label each.
void mail_log_view(ui::Ui& ui, const std::deque<std::string>& log);

// Settings tab.
enum class FolderRequest { None, Pick, Open };
// The output folder field with the folder picker and the button that shows the folder in the file manager.
FolderRequest output_folder_setting(ui::Ui& ui, std::string& output_dir);
// The mailbox settings in a grid of labels and fields.
void mail_settings_grid(ui::Ui& ui, mail::Settings& config);
void mail_host_port_row(ui::Ui& ui, std::string& host, std::uint16_t& port);
// The automatic-collection switch and its interval.
void auto_collect_setting(ui::Ui& ui, bool& auto_enabled, std::uint32_t& auto_minutes);
// The save button and where the settings go; true when it was clicked.
bool mail_settings_save_row(ui::Ui& ui);

}  // namespace app
