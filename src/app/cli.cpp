#include "app/cli.h"

#include <fmt/format.h>

#include "app/broker_jobs.h"
#include "app/download_plan.h"
#include "platform/paths.h"
#include "store/program_dir.h"
#include "bank/broker_client.h"
#include "bank/client.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "bank/batch.h"
#include "store/dates.h"
#include "store/mail_settings.h"

namespace app {

namespace {

constexpr std::string_view USAGE =
    "ledger-hauler --cli [опции]\n"
    "\n"
    "--account <20 цифр>   качать только этот счёт\n"
    "--date <ГГГГ-ММ-ДД>   одна дата (по умолчанию «с последней выгрузки»)\n"
    "--from <дата>         начало периода\n"
    "--to <дата>           конец периода (включительно)\n"
    "--profile <N>         только аккаунт с индексом N\n"
    "--out <папка>         куда сохранять (по умолчанию из конфига/папка программы)\n"
    "--redownload          качать заново, даже если файл уже есть\n"
    "\n";

// The days of one account: "--date" alone; since the last export when no period is given; else the period, each
// end today when not given.
std::vector<std::string> cli_days(const sber::Profile& profile, const std::string& account, const CliOptions& options,
                                  const std::string& today) {
  if (options.date) return sber::day_strings(*options.date, *options.date);
  if (!options.from && !options.to) {
    return sber::day_strings(day_after_last_export(profile, account, today).value_or(today), today);
  }
  return sber::day_strings(options.from.value_or(today), options.to.value_or(today));
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Through the broker server: the client must be usable, its status is only reported. The thread gets copies.
std::optional<sber::JobReceiver> start_broker_job(const sber::Settings& settings, const std::vector<DownloadTask>& tasks,
                                                  bool skip_existing, const std::filesystem::path& out) {
  Result<broker::BrokerClient> client = broker::BrokerClient::create(settings.broker_url, settings.broker_api_key);
  if (!client) {
    cli_log(fmt::format("ОШИБКА брокера: {}", client.error()));
    return std::nullopt;
  }
  if (Result<broker::ServiceStatus> status = client->status()) {
    cli_log(broker::status_line(*status));
  } else {
    cli_log(fmt::format("статус сервера: {}", status.error()));
  }
  return platform::start_job<sber::JobMsg>([tasks, profiles = settings.profiles, out, client = std::move(*client),
                                            skip_existing](sber::JobSender job) mutable {
    broker_download_worker_cli(std::move(job), std::move(tasks), std::move(profiles), std::move(out),
                               std::move(client), skip_existing);
  });
}

// Starts the download job of the settings' mode and gives its receiving end; nothing when the broker client cannot
// be set up (the line is logged).
std::optional<sber::JobReceiver> start_job(const sber::Settings& settings, const std::vector<DownloadTask>& tasks,
                                           bool skip_existing, const std::filesystem::path& out) {
  if (settings.use_broker) return start_broker_job(settings, tasks, skip_existing, out);
  // No password of our own: the bank client then takes SBER_CERT_PASSWORD. Without a client certificate every task
  // fails with a bare network error, so the certificate's own problem is said once, as the accounts tab says it.
  if (Result<sber::SberClient> client = sber::SberClient::create(settings, std::nullopt)) {
    if (std::optional<std::string> warning = sber::certificate_warning(*client)) cli_log(*warning);
  }
  return sber::start_direct_download(settings, std::nullopt, tasks, skip_existing, out);
}

// The settings of a run. It never saves, so no default can stand in usefully for a settings file that cannot be
// read, nor an empty key for a broker key that cannot be unprotected: either ends the run before anything is sent.
Result<sber::Settings> load_settings_for_run(const std::filesystem::path& program_folder) {
  store::LoadReport report;
  sber::Settings settings = sber::Settings::load(program_folder, report);
  if (report.unreadable) return fail(std::move(*report.unreadable));
  // Without a folder of its own the statements folder comes from mail_config.json.
  if (platform::trim(settings.output_dir).empty()) {
    if (Result<std::string> folder = mail::read_saved_output_dir(program_folder); !folder) {
      return fail(std::move(folder.error()));
    }
  }
  if (settings.use_broker) {
    if (auto locked = report.locked_line("broker_api_key")) return fail(std::move(*locked));
  }
  return settings;
}

}  // namespace

CliOptions parse_cli_options(const std::vector<std::string>& args) {
  CliOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option is the next argument; an option at the end is left without one.
    const auto take_value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--account") {
      options.account = take_value();
    } else if (arg == "--date") {
      options.date = take_value();
    } else if (arg == "--from") {
      options.from = take_value();
    } else if (arg == "--to") {
      options.to = take_value();
    } else if (arg == "--out") {
      options.out = take_value();
    } else if (arg == "--profile") {
      const std::optional<std::string> value = take_value();
      options.profile = value ? platform::parse_decimal(*value) : std::nullopt;
    } else if (arg == "--redownload") {
      options.redownload = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    }
  }
  return options;
}

std::string_view cli_usage() { return USAGE; }

std::vector<DownloadTask> plan_cli_tasks(const sber::Settings& settings, const CliOptions& options,
                                         const std::string& today) {
  std::vector<DownloadTask> tasks;
  for (size_t index = 0; index < settings.profiles.size(); ++index) {
    const sber::Profile& profile = settings.profiles[index];
    if (options.profile && *options.profile != index) continue;
    // A token that cannot be unprotected reads as empty: its tasks are planned, and fail saying so.
    if (!profile.has_login() && !profile.access_token_locked) continue;

    const std::vector<std::string> accounts =
        options.account ? std::vector<std::string>{*options.account} : profile.accounts;
    for (const std::string& account : accounts) {
      for (std::string& day : cli_days(profile, account, options, today)) {
        tasks.push_back(DownloadTask{account, std::move(day), index});
      }
    }
  }
  return tasks;
}

std::string job_message_line(const sber::JobMsg& message) {
  using Msg = sber::JobMsg;
  return std::visit(
      Overloaded{
          [](const Msg::OpenUrl& m) { return fmt::format("нужен вход: {}", m.url); },
          [](const Msg::AuthOk&) { return std::string("токен получен"); },
          [](const Msg::TaskCreated& m) { return fmt::format("  задача банка №{}", m.task_id); },
          [](const Msg::FileSaved& m) { return fmt::format("  ✔ сохранено: {}", platform::path_text(m.path)); },
          [](const Msg::ItemError& m) { return fmt::format("  ✖ {}: {}", m.item, m.error); },
          [](const Msg::Skipped& m) { return fmt::format("  = {}", m.text); },
          [](const Msg::LoginDone&) { return std::string("получены токены"); },
          [](const Msg::Finished& m) {
            return fmt::format("ИТОГО: скачано {}, пропущено {}, ошибок {}, файлов {}", m.downloaded, m.skipped,
                               m.errors, m.files.size());
          },
          [](const Msg::Progress& m) { return fmt::format("… {}", m.text); },
          [](const Msg::Failed& m) { return fmt::format("ОШИБКА: {}", m.text); },
      },
      message.value);
}

int exit_code_after(const sber::JobMsg& message, int code) {
  if (const auto* finished = message.get_if<sber::JobMsg::Finished>()) {
    return finished->errors == 0 && finished->downloaded + finished->skipped > 0 ? 0 : 1;
  }
  if (message.is<sber::JobMsg::Failed>()) return 1;
  return code;
}

void cli_log(std::string_view line) {
  platform::print_line(line);
  try {
    platform::append_line(program_dir() / "logs" / "cli.log", fmt::format("[{}] {}", sber::today(), line));
  } catch (...) {
    // The line has reached standard output; the log file is a courtesy.
  }
}

namespace {

int run_downloads(const std::vector<std::string>& args) {
  const CliOptions options = parse_cli_options(args);
  if (options.help) {
    platform::print_lines(cli_usage());
    return 0;
  }

  const std::filesystem::path program_folder = program_dir();
  Result<sber::Settings> loaded = load_settings_for_run(program_folder);
  if (!loaded) {
    cli_log(fmt::format("ОШИБКА: {}", loaded.error()));
    return 1;
  }
  const sber::Settings& settings = *loaded;
  cli_log(fmt::format("конфиг: {} | аккаунтов: {} | режим: {} | папка: {}", sber::SETTINGS_FILE,
                      settings.profiles.size(), settings.use_broker ? "через сервер" : "локально",
                      platform::path_text(settings.output_folder(program_folder))));

  const std::vector<DownloadTask> tasks = plan_cli_tasks(settings, options, sber::today());
  if (tasks.empty()) {
    cli_log("нечего качать: нет счетов с входом или пустой период");
    return 2;
  }
  cli_log(fmt::format("заданий: {}", tasks.size()));

  // "--out" is taken as typed: a relative folder lies under the working folder.
  const std::filesystem::path out = options.out ? std::filesystem::path(*options.out)
                                                : settings.output_folder(program_folder);
  const bool skip_existing = settings.skip_existing && !options.redownload;

  std::optional<sber::JobReceiver> job = start_job(settings, tasks, skip_existing, out);
  if (!job) return 2;

  int code = 1;
  while (std::optional<sber::JobMsg> message = job->recv()) {
    cli_log(job_message_line(*message));
    code = exit_code_after(*message, code);
  }
  return code;
}

}  // namespace

int run_cli(const std::vector<std::string>& args) {
  // Running out of memory ends the run with a line of its own rather than a crash; the job thread catches it per
  // task itself.
  Result<int> code = platform::guard_memory([&]() -> Result<int> { return run_downloads(args); });
  if (!code) {
    cli_log(fmt::format("ОШИБКА: {}", code.error()));
    return 1;
  }
  return *code;
}

}  // namespace app
