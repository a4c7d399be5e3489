#include "mail/jobs.h"

#include <fmt/format.h>

#include "platform/paths.h"
#include "store/program_dir.h"
#include "mail/check.h"
#include "mail/collect.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace mail {

using platform::print_line;

namespace {

// What a finished run leaves for the user to act on. Messages that only wait for another try are not among it:
// their lines say so, and a dead link in a newsletter must not fail every scheduled run for a week.
std::vector<std::string> problems_of(const CollectReport& report) {
  std::vector<std::string> problems;
  if (report.given_up > 0) problems.push_back(fmt::format("писем без повтора: {}", report.given_up));
  if (report.unsaved > 0) problems.push_back(fmt::format("не удалось сохранить выписки: {} писем", report.unsaved));
  if (report.progress_lost) problems.push_back("не удалось сохранить прогресс");
  return problems;
}

// A run that found another one going, ended as `when_busy` says; any other result as it is.
Result<CollectReport> settle_skipped(Result<CollectReport> report, WhenBusy when_busy, const LineSink& sink) {
  if (!report || !report->skipped) return report;
  if (when_busy == WhenBusy::Fail) return fail(std::string(RUN_SKIPPED));
  sink(std::string(RUN_SKIPPED));
  return report;
}

// The command-line mail mode proper; run_cli runs it guarded.
Result<std::vector<std::string>> run_switch(MailSwitch mail_switch, const std::filesystem::path& program_folder,
                                            const MailWork& work) {
  store::LoadReport loaded;
  const Settings settings = Settings::load(program_folder, loaded);
  // A switch never saves, so the defaults cannot stand in usefully for a file that cannot be read, nor an empty
  // password for one that cannot be unprotected: the run ends before anything is sent.
  if (loaded.unreadable) return fail(std::move(*loaded.unreadable));
  if (auto locked = loaded.locked_line("password")) return fail(std::move(*locked));
  if (mail_switch == MailSwitch::Probe) {
    Result<std::string> report = work.check(settings);
    if (!report) return fail(std::move(report.error()));
    // The report's lines and an empty one after them.
    platform::print_lines(fmt::format("{}\n", *report));
    return std::vector<std::string>{};
  }

  const std::filesystem::path out_dir = app::resolve_output_dir(settings.output_dir, program_folder);
  const bool reread_all = mail_switch == MailSwitch::CollectAll;
  print_line(fmt::format("Папка выписок: {}", platform::path_text(out_dir)));
  const LineSink sink = [](std::string line) { print_log_line(std::move(line)); };
  const WhenBusy when_busy = mail_switch == MailSwitch::CollectAll ? WhenBusy::Fail : WhenBusy::NothingToDo;
  Result<CollectReport> report =
      settle_skipped(work.collect(settings, out_dir, reread_all, sink, program_folder), when_busy, sink);
  if (!report) return fail(std::move(report.error()));
  print_line("");
  print_line(fmt::format("Готово, файлов: {}", report->paths.size()));
  for (const auto& path : report->paths) print_line(fmt::format("  {}", platform::path_text(path)));
  return problems_of(*report);
}

}  // namespace

const MailWork& mail_work() {
  static const MailWork real{
      .check = imap_check,
      .collect = [](const Settings& settings, const std::filesystem::path& out_dir, bool reread_all,
                    const LineSink& sink, const std::filesystem::path& state_folder) {
        return collect(settings, out_dir, reread_all, sink, state_folder);
      },
  };
  return real;
}

MailReceiver spawn_imap_check(Settings settings) {
  return platform::start_job<MailMsg>([settings = std::move(settings)](MailSender tx) mutable {
    imap_check_worker(std::move(settings), std::move(tx));
  });
}

MailReceiver spawn_collect(Settings settings, std::filesystem::path out_dir, bool reread_all) {
  return spawn_collect(std::move(settings), std::move(out_dir), reread_all, app::program_dir());
}

MailReceiver spawn_collect(Settings settings, std::filesystem::path out_dir, bool reread_all,
                           std::filesystem::path state_folder, WhenBusy when_busy) {
  return platform::start_job<MailMsg>([settings = std::move(settings), out_dir = std::move(out_dir), reread_all,
                                       state_folder = std::move(state_folder), when_busy](MailSender tx) mutable {
    collect_worker(std::move(settings), std::move(out_dir), reread_all, std::move(state_folder), std::move(tx),
                   mail_work(), when_busy);
  });
}

void imap_check_worker(Settings settings, MailSender tx, const MailWork& work) {
  tx.send(MailMsg::Log{"Подключаюсь к почтовому серверу…"});
  // Running out of memory anywhere in the check (a reply, a header) fails the check, not the program.
  Result<std::string> report = platform::guard_memory([&] { return work.check(settings); });
  if (report) {
    tx.send(MailMsg::CheckOk{std::move(*report)});
  } else {
    tx.send(MailMsg::Error{fmt::format("проверка доступа не удалась: {}", report.error())});
  }
}

void collect_worker(Settings settings, std::filesystem::path out_dir, bool reread_all, MailSender tx) {
  collect_worker(std::move(settings), std::move(out_dir), reread_all, app::program_dir(), std::move(tx));
}

void collect_worker(Settings settings, std::filesystem::path out_dir, bool reread_all,
                    std::filesystem::path state_folder, MailSender tx, const MailWork& work, WhenBusy when_busy) {
  const LineSink sink = [&tx](std::string line) { send_log_line(tx, std::move(line)); };
  // Running out of memory anywhere in the run (a reply, a message, a statement, a link) ends the run with its
  // error; the checkpoint stays where the run found it.
  Result<CollectReport> report = settle_skipped(
      platform::guard_memory([&] { return work.collect(settings, out_dir, reread_all, sink, state_folder); }),
      when_busy, sink);
  if (report) {
    tx.send(MailMsg::CollectOk{std::move(report->paths)});
  } else {
    tx.send(MailMsg::Error{std::move(report.error())});
  }
}

void send_log_line(const MailSender& tx, std::string line) { tx.send(MailMsg::Log{std::move(line)}); }

void print_log_line(std::string line) { print_line(line); }

Result<std::vector<std::string>> run_cli(MailSwitch mail_switch) { return run_cli(mail_switch, app::program_dir()); }

Result<std::vector<std::string>> run_cli(MailSwitch mail_switch, const std::filesystem::path& program_folder,
                                         const MailWork& work) {
  // Running out of memory anywhere in the switch's work ends it with its error line, not with a crash.
  return platform::guard_memory([&] { return run_switch(mail_switch, program_folder, work); });
}

}  // namespace mail
