#include "app/mail_tab.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/job_drain.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace app {

void MailTab::poll() {
  if (!rx) return;
  std::vector<mail::MailMsg> messages;
  const bool gone = drain_waiting(*rx, messages);
  for (mail::MailMsg& msg : messages) apply(std::move(msg));
  // A worker that died sends no final message; its channel only closes.
  if (gone && rx) {
    rx.reset();
    busy = false;
    error = std::string(JOB_VANISHED);
  }
}

void MailTab::apply(mail::MailMsg msg) {
  using Msg = mail::MailMsg;
  if (auto* m = std::get_if<Msg::Log>(&msg.value)) {
    push_log(std::move(m->line));
  } else if (auto* m = std::get_if<Msg::CheckOk>(&msg.value)) {
    check_result = std::move(m->report);
    rx.reset();
    busy = false;
    status = "Проверка завершена.";
  } else if (auto* m = std::get_if<Msg::CollectOk>(&msg.value)) {
    if (!m->paths.empty()) {
      ++collected;
      status = "Готово.";
    } else {
      status = "Новых выписок нет.";
    }
    files = std::move(m->paths);
    rx.reset();
    busy = false;
  } else if (auto* m = std::get_if<Msg::Error>(&msg.value)) {
    error = std::move(m->text);
    rx.reset();
    busy = false;
    status.clear();
  }
}

std::string MailTab::auto_status_text() const { return auto_status_text(platform::now()); }

std::string MailTab::auto_status_text(std::chrono::steady_clock::time_point now) const {
  if (!config.auto_enabled) return "⏸ Автосбор выключен (включается в «⚙ Настройки»).";
  if (!next_auto) return "⏰ Автосбор запустится при следующем обновлении окна.";
  if (now < *next_auto) {
    // Whole seconds left (the fraction dropped), in minutes rounded up.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*next_auto - now).count();
    return fmt::format("⏰ Следующий автосбор через ~{} мин (интервал {} мин).", (seconds + 59) / 60,
                       config.auto_minutes);
  }
  return "⏰ Автосбор: проверяю почту…";
}

bool MailTab::save_config() {
  auto saved = config.save(program_folder, config_not_read_whole);
  if (!saved) {
    error = saved.error();
    return false;
  }
  // The file is now the one this window wrote.
  config_not_read_whole = false;
  config_load_lines.clear();
  if (saved->kept_aside) kept_aside = store::kept_aside_line(*saved->kept_aside);
  error.reset();
  return true;
}

void MailTab::check_imap() {
  if (!save_config()) return;
  check_result.clear();
  busy = true;
  status = "Проверяю IMAP-доступ…";
  rx = mail::spawn_imap_check(config);
}

void MailTab::start_collect(bool reread_all, mail::WhenBusy when_busy) {
  error.reset();
  check_result.clear();
  status = reread_all ? "Перечитываю последние письма…" : "Проверяю новые письма…";
  busy = true;
  files.clear();
  rx = mail::spawn_collect(config, resolve_output_dir(config.output_dir, program_folder), reread_all,
                           program_folder, when_busy);
}

void MailTab::push_log(std::string line) {
  log.push_back(platform::one_line(line));
  while (log.size() > MAIL_LOG_LINES) log.pop_front();
}

void MailTab::auto_collect(std::chrono::steady_clock::time_point now) {
  // A job that has ended must not hold the schedule up until the mail or the settings tab is opened again.
  poll();
  if (!config.auto_enabled || config.user.empty() || config.password.empty()) {
    next_auto.reset();
    return;
  }
  const std::chrono::minutes interval(config.auto_minutes == 0 ? 1 : config.auto_minutes);
  if (!next_auto) {
    next_auto = now;
    return;
  }
  // A collection due while a mail job runs waits for the first frame after the job has ended.
  if (now < *next_auto || busy) return;
  next_auto = now + interval;
  push_log(fmt::format("⏰ Автосбор: проверяю почту (интервал {} мин).", config.auto_minutes));
  start_collect(false, mail::WhenBusy::NothingToDo);
}

}  // namespace app
