#include "app/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

#include "app/program_dir.h"
#include "app/startup_log.h"
#include "platform/files.h"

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

// An unsigned decimal index: an optional single "+", then ASCII digits, within 64 bits.
std::optional<uint64_t> parse_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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
      options.profile = value ? parse_index(*value) : std::nullopt;
    } else if (arg == "--redownload") {
      options.redownload = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    }
  }
  return options;
}

std::string_view cli_usage() { return USAGE; }

void cli_log(std::string_view line) {
  print_stdout(fmt::format("{}\n", line));
  try {
    platform::append_line(program_dir() / "logs" / "cli.log", fmt::format("[{}] {}", log_time_stamp(std::chrono::system_clock::now()).substr(0, 10), line));
  } catch (...) {
    // The line has reached standard output; the log file is a courtesy.
  }
}

int run_cli(const std::vector<std::string>& args) {
  const CliOptions options = parse_cli_options(args);
  if (options.help) {
    print_stdout(cli_usage());
    return 0;
  }
  cli_log("ОШИБКА: загрузка выписок из командной строки ещё не собрана в эту версию программы");
  return 1;
}

}  // namespace app
