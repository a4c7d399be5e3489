/*
 * Chooses the program's mode from its arguments and runs it. main installs the panic hook and the
 * SDL error box, logs the start banner and the log path, and copies the data files. It then hands
 * over to the download command line when "--cli" appears, else to the mail command line for the
 * first mail switch, else it opens the window.
 */
#include "app/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/cli.h"
#include "platform/desktop.h"
#include "platform/gui_error_box.h"
#include "platform/paths.h"
#include "store/program_dir.h"
#include "app/startup_log.h"
#include "app/window.h"
#include "mail/jobs.h"
#include "platform/result.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace app {

namespace {

struct NamedSwitch {
  std::string_view name;
  mail::MailSwitch value;
};

// The table's order does not decide anything: first_mail_switch goes through the arguments in
// their own order, so the earliest matching argument wins.
constexpr NamedSwitch MAIL_SWITCHES[] = {{"--mail-probe", mail::MailSwitch::Probe},
                                         {"--mail-collect", mail::MailSwitch::Collect},
                                         {"--mail-collect-all", mail::MailSwitch::CollectAll}};

}  // namespace

bool wants_download_cli(const std::vector<std::string>& args) {
  // args[0] is searched as well, and this check runs before the mail switches, so "--cli" wins
  // over them.
  return std::ranges::find(args, "--cli") != args.end();
}

std::optional<mail::MailSwitch> first_mail_switch(const std::vector<std::string>& args) {
  // Starting at 1 skips the program path.
  for (size_t i = 1; i < args.size(); ++i) {
    for (const NamedSwitch& known : MAIL_SWITCHES) {
      if (args[i] == known.name) return known.value;
    }
  }
  return std::nullopt;
}

std::string start_banner(std::string_view exe_path) {
  return fmt::format("=== старт ledger-hauler {} | os={} arch={} | exe: {}", LEDGER_VERSION, platform::os_description(),
                     platform::processor_description(), exe_path);
}

int main(int argc, char** argv) {
  install_panic_hook();
  // The error boxes of the panic hook and of a failed window start are SDL's, which only this program links.
  platform::set_error_box(platform::sdl_error_box);
  // Taken before the banner and the data-file copy, so the elapsed time logged at the end covers
  // start-up as well as the window.
  const auto started = std::chrono::steady_clock::now();

  startup_log(start_banner(platform::executable_path()));
  startup_log(fmt::format("лог-файл: {}", platform::path_text(startup_log_path())));
  copy_data_files();

  const std::vector<std::string> args(argv, argv + argc);
  // run_cli's result is the exit code, and neither the mail switches nor the window are reached.
  if (wants_download_cli(args)) return run_cli(args);

  if (const std::optional<mail::MailSwitch> mail_switch = first_mail_switch(args)) {
    // The result is either an error or a list of problems, and an empty list means a clean run.
    const Result<std::vector<std::string>> done = mail::run_cli(*mail_switch);
    if (!done) {
      platform::print_error_line(fmt::format("ошибка: {}", done.error()));
      return 1;
    }
    // A collection that finished but left something for the user to act on ends with 1 too, so that a scheduled
    // run tells it from success.
    for (const std::string& problem : *done) platform::print_error_line(fmt::format("ошибка: {}", problem));
    return done->empty() ? 0 : 1;
  }

  startup_log("GUI: создаю окно (OpenGL)…");
  // A failed start is logged and shown in an error box that points to the start-up log; the
  // elapsed-time line is written in either case.
  if (Result<void> shown = run_window(); !shown) {
    const std::string text = fmt::format(
        "{}\n\nПодробности: {}\n\nЕсли это ошибка OpenGL — нужен драйвер видеокарты\n(на Windows 7 без драйвера "
        "доступен только OpenGL 1.1).",
        shown.error(), platform::path_text(startup_log_path()));
    startup_log(fmt::format("GUI: {}", shown.error()));
    error_box("ledger-hauler — ошибка запуска", text);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  startup_log(fmt::format("GUI: работа окна завершена через {} мс, главный поток окна закрыт",
                          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}

}  // namespace app
