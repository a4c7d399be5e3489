#pragma once
// The command-line download mode ("--cli"): the statement downloads of the window's bank tab without a window.
// It reads its options, plans one task per profile, account and day, runs the same download job as the window,
// prints and logs every message of the job, and ends with 0 (done), 1 (failed or nothing downloaded) or 2 (nothing
// to do, or no usable broker client). It never saves any settings, so it ends with 1 after "ОШИБКА: {error}" before
// anything is sent when sber_config.json cannot be read, when mail_config.json cannot be read and sber_config.json
// has no output_dir of its own, or when the broker key cannot be unprotected in broker mode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank/download_task.h"
#include "bank/jobs.h"
#include "store/bank_settings.h"

namespace app {

struct CliOptions {
  std::optional<std::string> account;
  std::optional<std::string> date;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<uint64_t> profile;
  std::optional<std::string> out;
  bool redownload = false;
  bool help = false;
};

// Reads every argument, the program path first. A value option takes the next argument whatever it looks like; as
// the last argument it becomes unset. Unknown words are ignored; a later occurrence replaces an earlier one.
CliOptions parse_cli_options(const std::vector<std::string>& args);

// The text printed for "-h" and "--help".
std::string_view cli_usage();

// One task per profile with a login or an access token that could not be unprotected (all, or the one of
// "--profile"), per account (the profile's, or the one of "--account") and per day: "--date" alone; else since the
// last export up to today when neither "--from" nor "--to" is given; else from "--from" to "--to", each today when
// not given. At most 400 days per account.
std::vector<DownloadTask> plan_cli_tasks(const sber::Settings& settings, const CliOptions& options,
                                         const std::string& today);

// The line printed and logged for one message of the download job.
std::string job_message_line(const sber::JobMsg& message);

// The exit code after one message: a summary sets 0 when nothing failed and something was downloaded or skipped,
// else 1; a failure sets 1; every other message leaves the code as it was.
int exit_code_after(const sber::JobMsg& message, int code);

// Prints the line to standard output and appends "[YYYY-MM-DD] <line>" to <program folder>/logs/cli.log.
void cli_log(std::string_view line);

// The whole mode; `args` are all command-line arguments, the program path first.
int run_cli(const std::vector<std::string>& args);

}  // namespace app
