// The tab "⚙ Настройки": the output folder shared with the bank downloads, the mailbox and the automatic collection.
// Edits take effect in the window at once; they reach mail_config.json through the save button, a folder picked in
// the dialog, or an access check.

#include <fmt/format.h>

#include <string_view>

#include "app/mail_tab.h"
#include "app/tabs/mail_field_ranges.h"
#include "app/tabs/mail_rows.h"
#include "app/tabs/tabs.h"
#include "app/ui.h"
#include "platform/desktop.h"
#include "platform/text.h"
#include "store/mail_settings.h"
#include "store/program_dir.h"

namespace app {

namespace {

// A numeric field over a stored value that may lie outside the field's range: the field shows the value held to
// the range, and the stored value changes only when the user changes the field. The field stays bound to the stored
// value, so that it keeps its identity from frame to frame.
template <class T>
bool range_field(ui::Ui& ui, T& stored, FieldRange<T> range, std::string_view suffix = {}) {
  const T kept = stored;
  stored = shown_in_range(stored, range);
  const bool changed = ui.drag_int(stored, {.min = static_cast<long long>(range.min),
                                            .max = static_cast<long long>(range.max),
                                            .suffix = suffix});
  if (!changed) stored = kept;
  return changed;
}

// Writes the settings as the fields show them; true on success, else the error line says why.
bool save_as_shown(MailTab& mail) {
  hold_to_field_ranges(mail.config);
  return mail.save_config();
}

void carry_out(MailTab& mail, FolderRequest request) {
  if (request == FolderRequest::None) return;
  const auto folder = resolve_output_dir(mail.config.output_dir, mail.program_folder);
  if (request == FolderRequest::Open) {
    // Whether the file manager starts is not checked: nothing is shown either way.
    (void)platform::open_folder(folder);
    return;
  }
  auto picked = platform::pick_folder("Папка для выписок", folder);
  if (!picked) {
    mail.error = picked.error();
  } else if (*picked) {
    // The settings hold texts: a folder name that is no valid UTF-8 is kept as it displays.
    mail.config.output_dir = platform::from_utf8_lossy((*picked)->string());
    save_as_shown(mail);
  }
}

}  // namespace

void draw_settings_tab(ui::Ui& ui, MailTab& mail) {
  mail.poll();
  mail::Settings& config = mail.config;
  ui.heading("Настройки");
  ui.separator();
  ui.label("📂 Папка для выписок (почта и Sber API)");
  carry_out(mail, output_folder_setting(ui, config.output_dir));
  ui.coloured(ui::GREY,
              "Одна папка для всех выписок: и собранных с почты, и скачанных из Sber API.\n"
              "Внутри — подпапки по датам, формат 1C: <ГГГГ-ММ-ДД>/<Банк>_<номер счёта>.txt");
  ui.separator();
  ui.label("📬 Почта (IMAP)");
  mail_settings_grid(ui, config);
  ui.separator();
  ui.label("⏰ Автосбор");
  auto_collect_setting(ui, config.auto_enabled, config.auto_minutes);
  ui.coloured(ui::GREY, mail.auto_status_text(ui.now()));
  ui.separator();
  // A save restarts the automatic-collection schedule: the timer sets the next time on the following frame.
  if (mail_settings_save_row(ui) && save_as_shown(mail)) {
    mail.next_auto.reset();
    mail.status = "Настройки сохранены.";
  }
  if (!mail.status.empty()) ui.coloured(ui::GOLD, mail.status);
  for (const std::string& line : mail.config_load_lines) ui.coloured(ui::GOLD, line);
  if (mail.kept_aside) ui.coloured(ui::GOLD, *mail.kept_aside);
  if (mail.error) ui.coloured(ui::LIGHT_RED, *mail.error);
}

FolderRequest output_folder_setting(ui::Ui& ui, std::string& output_dir) {
  FolderRequest request = FolderRequest::None;
  ui.row([&](ui::Ui& row) {
    row.text_field(output_dir, {.hint = "по умолчанию — <папка программы>/выписки", .width = 420});
    if (row.button("📂 Выбрать…")) request = FolderRequest::Pick;
    if (row.button("Открыть")) request = FolderRequest::Open;
  });
  return request;
}

void mail_settings_grid(ui::Ui& ui, mail::Settings& config) {
  ui.grid("mail_settings", 2, {.across = 8, .down = 6}, [&](ui::Ui& grid) {
    grid.label("IMAP-сервер:");
    mail_host_port_row(grid, config.host, config.port);
    grid.end_row();
    grid.label("Логин:");
    grid.text_field(config.user, {.hint = "buh@example.ru", .width = 320});
    grid.end_row();
    grid.label("Пароль:");
    grid.text_field(config.password, {.hint = "пароль IMAP", .password = true, .width = 320});
    grid.end_row();
    grid.label("Папка:");
    grid.text_field(config.mailbox, {.hint = "INBOX", .width = 160});
    grid.end_row();
    grid.label("Просматривать писем:");
    range_field(grid, config.limit, LIMIT_RANGE);
    grid.end_row();
  });
}

void mail_host_port_row(ui::Ui& ui, std::string& host, std::uint16_t& port) {
  ui.row([&](ui::Ui& row) {
    row.text_field(host, {.hint = mail::DEFAULT_IMAP_HOST, .width = 240});
    row.label("Порт:");
    range_field(row, port, PORT_RANGE);
  });
}

void auto_collect_setting(ui::Ui& ui, bool& auto_enabled, std::uint32_t& auto_minutes) {
  ui.row([&](ui::Ui& row) {
    row.checkbox("ходить на почту автоматически", auto_enabled);
    row.label("интервал:");
    range_field(row, auto_minutes, AUTO_MINUTES_RANGE, " мин");
    if (auto_minutes == 60) row.coloured(ui::GREY, "= раз в час");
  });
}

bool mail_settings_save_row(ui::Ui& ui) {
  bool save = false;
  ui.row([&](ui::Ui& row) {
    save = row.button("💾 Сохранить настройки");
    row.coloured(ui::GREY, fmt::format("файл: {} (не коммитится)", mail::SETTINGS_FILE));
  });
  return save;
}

}  // namespace app
