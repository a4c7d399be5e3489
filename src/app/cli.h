#pragma once
// The command-line download mode ("--cli"): the statement downloads of the window's bank tab without a window.
// It reads its options, plans one task per profile, account and day, runs the same download job as the window,
// prints and logs every message of the job, and ends with 0 (done), 1 (failed or nothing downloaded) or 2 (nothing
// to do, or no usable broker client). It never saves any settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Prints the line to standard output and appends "[YYYY-MM-DD] <line>" to <program folder>/logs/cli.log.
void cli_log(std::string_view line);

// The whole mode; `args` are all command-line arguments, the program path first.
int run_cli(const std::vector<std::string>& args);

}  // namespace app
