#pragma once
// The mail side of the window: the mail settings it holds, the running mail job (access check or collection), the
// status and log lines, the files of the last collection and the automatic-collection schedule.
//
// Everything here runs on the window thread. The job reports through a channel whose receiving end lives in this
// record; poll drains it without blocking on every frame, before the automatic collection looks at busy, and when
// the mail or the settings tab is drawn.

#include <chrono>
#include <cstddef>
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

inline constexpr std::size_t MAIL_LOG_LINES = 300;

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
  // mail_config.json held more than the settings when they were loaded (it could not be read, or its password
  // could not be unprotected): the next save keeps it aside, even if it reads by then.
  bool config_not_read_whole = false;
  // What the load could not take from mail_config.json, one line each (store::LoadReport::lines); they stay in view
  // under the status until a save writes the file anew.
  std::vector<std::string> config_load_lines;
  // The line naming the copy of mail_config.json that a save kept aside; it stays in view.
  std::optional<std::string> kept_aside;

  // Applies every waiting message of the mail job in arrival order. A job whose sending side is gone without its
  // final message ends here with the error "задание прервалось без ответа".
  void poll();
  // The automatic-collection status line, at the time `now` (platform::now by default).
  std::string auto_status_text() const;
  std::string auto_status_text(std::chrono::steady_clock::time_point now) const;
  // Saves mail_config.json, keeping the file there aside when it holds what the save would lose (kept_aside then
  // names the copy); true on success, else the error line shows why.
  bool save_config();
  // Saves the settings, then starts the access check with a copy of them.
  void check_imap();
  // Starts a collection run into the output folder of the settings (not saved first). A run that finds another one
  // going ends as `when_busy` says: a click fails with that line, the automatic collection has nothing to do.
  void start_collect(bool reread_all, mail::WhenBusy when_busy = mail::WhenBusy::Fail);
  // Appends one line to the log (made one line: platform::one_line), which keeps the newest 300.
  void push_log(std::string line);
  // The automatic collection, once per frame whatever tab is shown: applies the waiting job messages first, so that
  // a finished job counts as ended, then starts a collection when one is due (on, a login and a password set, no
  // mail job busy).
  void auto_collect(std::chrono::steady_clock::time_point now);

 private:
  void apply(mail::MailMsg msg);
};

}  // namespace app
