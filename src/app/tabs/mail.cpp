// The tab "📬 Сбор с почты": the access check and the collections, their results and the log.

#include <fmt/format.h>

#include <string_view>

#include "app/mail_tab.h"
#include "app/tabs/mail_field_ranges.h"
#include "app/tabs/mail_rows.h"
#include "app/tabs/tabs.h"
#include "app/ui.h"
#include "platform/paths.h"
#include "store/program_dir.h"

namespace app {

namespace {

// The lines of a text: split at line ends, a carriage return before one dropped, no empty line after the last end.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    each(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void carry_out(MailTab& mail, MailRequest request) {
  switch (request) {
    case MailRequest::None:
      break;
    case MailRequest::Check:
      // The check saves the settings first; the file gets what the fields show.
      hold_to_field_ranges(mail.config);
      mail.check_imap();
      break;
    case MailRequest::CollectNew:
      mail.start_collect(false);
      break;
    case MailRequest::CollectAll:
      mail.start_collect(true);
      break;
  }
}

}  // namespace

void draw_mail_tab(ui::Ui& ui, MailTab& mail) {
  mail.poll();
  const mail::Settings& config = mail.config;
  ui.heading("Сбор выписки 1C из почты (IMAP, только чтение)");
  ui.separator();
  ui.coloured(ui::GREY,
              "Письма не изменяются: читаются заголовки и тело (BODY.PEEK). Найденная выписка сохраняется в папку "
              "из настроек; zip-архивы распаковываются.");
  ui.label(fmt::format("Сервер: {}:{}   |   логин: {}   |   папка: {}", config.host, config.port, config.user,
                       config.mailbox));
  ui.label(fmt::format("Папка выписок: {}",
                       platform::path_text(resolve_output_dir(config.output_dir, mail.program_folder))));
  ui.coloured(ui::GREY, "Внутри папки: <ГГГГ-ММ-ДД>/<Банк>_<номер счёта>.<txt|zip>");
  ui.coloured(ui::GREY, mail.auto_status_text(ui.now()));
  ui.separator();
  carry_out(mail, mail_buttons(ui, mail.busy));

  // Nothing here moves by itself while a job runs: each of its messages wakes the window for a frame of its own.
  if (mail.busy) ui.coloured(ui::GOLD, "⏳ Выполняется…");
  if (!mail.status.empty()) ui.coloured(ui::GOLD, mail.status);
  if (mail.kept_aside) ui.coloured(ui::GOLD, *mail.kept_aside);
  if (mail.error) ui.coloured(ui::LIGHT_RED, *mail.error);

  if (!mail.check_result.empty()) {
    ui.separator();
    ui.label("Результат проверки:");
    for_each_line(mail.check_result, [&](std::string_view line) { ui.mono(line); });
  }
  if (!mail.files.empty()) {
    ui.separator();
    ui.coloured(ui::LIGHT_GREEN, fmt::format("✔ Собрано выписок: {} — сохранены файлы:", mail.collected));
    for (const auto& file : mail.files) ui.mono(platform::path_text(file));
  }
  if (!mail.log.empty()) {
    ui.separator();
    ui.label("Журнал:");
    ui.scroll_area({.id = "mail_log", .max_height = 220, .shrink = false, .stick_to_bottom = true},
                   [&](ui::Ui& area) { mail_log_view(area, mail.log); });
  }
}

MailRequest mail_buttons(ui::Ui& ui, bool busy) {
  MailRequest request = MailRequest::None;
  ui.enabled_scope(!busy, [&](ui::Ui& scope) {
    scope.row([&](ui::Ui& row) {
      if (row.button("🔌 Проверить IMAP-доступ")) request = MailRequest::Check;
      if (row.button("📥 Собрать новое")) request = MailRequest::CollectNew;
      const bool reread = row.button("♻ Собрать всё заново");
      row.hover_text("Перечитать последние письма, даже если они уже обработаны");
      if (reread) request = MailRequest::CollectAll;
    });
  });
  return request;
}

void mail_log_view(ui::Ui& ui, const std::deque<std::string>& log) {
  for (const std::string& line : log) ui.mono(line);
}

}  // namespace app
