#pragma once
// The program's entry point: panic hook, start-up banner, data-file copy, then the command-line download mode, a
// mail switch or the window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/jobs.h"

namespace app {

// Runs the whole program and gives the process exit code.
int main(int argc, char** argv);

// True when any argument, the program name included, is "--cli".
bool wants_download_cli(const std::vector<std::string>& args);

// The first "--mail-probe", "--mail-collect" or "--mail-collect-all" after the program name.
std::optional<mail::MailSwitch> first_mail_switch(const std::vector<std::string>& args);

// "=== старт ledger-hauler 0.1.0 | os=<os> arch=<processor> | exe: <path>".
std::string start_banner(std::string_view exe_path);

}  // namespace app
