#pragma once
// The mail jobs and the command-line mail mode: the access check and a collection run, either on a detached worker
// thread that reports through a channel of MailMsg (the window), or on the calling thread printing to standard
// output (the switches "--mail-probe", "--mail-collect" and "--mail-collect-all").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.h"
#include "platform/message.h"
#include "platform/result.h"
#include "mail/collect.h"
#include "store/intake.h"
#include "store/mail_settings.h"

namespace mail {

// The records a mail job message can hold; MailMsg::Log and the others are these.
struct MailRecords {
  // One progress line for the mail log.
  struct Log {
    std::string line;
  };
  // The finished access-check report.
  struct CheckOk {
    std::string report;
  };
  // The statement files saved by the collection run, in the run's order.
  struct CollectOk {
    std::vector<std::filesystem::path> paths;
  };
  // The job failed; a ready-to-show text.
  struct Error {
    std::string text;
  };
};

// The message of the mail jobs. A job sends any number of Log messages and then exactly one of CheckOk, CollectOk
// or Error, after which its thread ends and drops the sending end.
struct MailMsg : MailRecords,
                 platform::VariantMessage<MailRecords::Log, MailRecords::CheckOk, MailRecords::CollectOk,
                                          MailRecords::Error> {
  using VariantMessage::VariantMessage;
};

using MailSender = platform::Sender<MailMsg>;
using MailReceiver = platform::Receiver<MailMsg>;

// The work the mail jobs and the mail switches run: the access check and the collection run (with the folder of
// the checkpoint). The program always runs mail_work(), the real ones; tests hand stand-ins to see how a job ends
// whatever its work does. Running out of memory anywhere in the work ends the job (or the switch) with
// platform::OUT_OF_MEMORY as its error, never the program.
struct MailWork {
  std::function<Result<std::string>(const Settings& settings)> check;
  std::function<Result<CollectReport>(const Settings& settings, const std::filesystem::path& out_dir,
                                      bool reread_all, const LineSink& sink,
                                      const std::filesystem::path& state_folder)>
      collect;
};
const MailWork& mail_work();

// How a collection run that found another one going ends: as a run with nothing to do, whose one line is RUN_SKIPPED
// (the window's automatic collection, "--mail-collect"), or failed with that line as its error (a click in the
// window, "--mail-collect-all").
enum class WhenBusy : std::uint8_t { NothingToDo, Fail };

// Starts the access check on a detached thread of its own; the receiving end comes back at once.
MailReceiver spawn_imap_check(Settings settings);

// Starts a collection run on a detached thread of its own; the receiving end comes back at once. The checkpoint
// (mail_state.json) is read and advanced in the program folder, or in `state_folder`.
MailReceiver spawn_collect(Settings settings, std::filesystem::path out_dir, bool reread_all);
MailReceiver spawn_collect(Settings settings, std::filesystem::path out_dir, bool reread_all,
                           std::filesystem::path state_folder, WhenBusy when_busy = WhenBusy::Fail);

// The thread bodies of the two jobs.
void imap_check_worker(Settings settings, MailSender tx, const MailWork& work = mail_work());
void collect_worker(Settings settings, std::filesystem::path out_dir, bool reread_all, MailSender tx);
void collect_worker(Settings settings, std::filesystem::path out_dir, bool reread_all,
                    std::filesystem::path state_folder, MailSender tx, const MailWork& work = mail_work(),
                    WhenBusy when_busy = WhenBusy::Fail);

// The progress-line sink of the collection job: one MailMsg::Log per line (dropped when nobody listens any more).
void send_log_line(const MailSender& tx, std::string line);

// The progress-line sink of the command-line mode: the line and a line end on standard output.
void print_log_line(std::string line);

// The three switches of the command-line mail mode: "--mail-probe", "--mail-collect", "--mail-collect-all".
enum class MailSwitch : std::uint8_t { Probe, Collect, CollectAll };

// The command-line mail mode for one of the three switches, with the settings of the program folder ("--mail-collect"
// ends as WhenBusy::NothingToDo says when another run is going, "--mail-collect-all" as WhenBusy::Fail). A
// mail_config.json that is there but cannot be read, or whose password cannot be unprotected, ends it at once with
// the line of Settings::load's report as its error. The value is what a collection that ran leaves for the user to
// act on ("писем без повтора: 2": messages given up, statements that could not be written, progress that could not
// be saved), each for the caller to show after "ошибка: " and end with exit code 1; empty when nothing is. The
// error is the check's or the run's text, likewise.
Result<std::vector<std::string>> run_cli(MailSwitch mail_switch);
// The same with the settings (and the checkpoint) of another folder.
Result<std::vector<std::string>> run_cli(MailSwitch mail_switch, const std::filesystem::path& program_folder,
                                         const MailWork& work = mail_work());

}  // namespace mail
