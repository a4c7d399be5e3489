#pragma once
// The mail side of the window: the mail settings it holds, the running mail job (access check or collection), the
// status and log lines, the files of the last collection and the automatic-collection schedule.
//
// Everything here runs on the window thread. The job reports through a channel whose receiving end lives in this
// record; poll drains it without blocking when the mail or the settings tab is drawn.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mail/jobs.h"
#include "store/mail_settings.h"
#include "store/program_dir.h"

namespace app {

struct MailTab {
  mail::Settings config;                // the mail settings held by the window
  std::optional<mail::MailReceiver> rx;  // running mail job
  bool busy = false;
  std::string status;
  std::optional<std::string> error;
  std::string check_result;             // report of the last access check
  std::deque<std::string> log;          // progress lines of the mail jobs, the newest 300
  std::vector<std::filesystem::path> files;  // saved by the last collection
  std::optional<std::chrono::steady_clock::time_point> next_auto;  // next automatic collection (platform::now)
  std::uint32_t collected = 0;          // collections since start that saved at least one statement
  std::filesystem::path program_folder = program_dir();  // where mail_config.json is saved
};

}  // namespace app
