#pragma once
// The mail jobs and the command-line mail mode: the access check and a collection run, either on a detached worker
// thread that reports through a channel of MailMsg (the window), or on the calling thread printing to standard
// output (the switches "--mail-probe", "--mail-collect" and "--mail-collect-all").

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/mail_settings.h"
#include "platform/channel.h"
#include "platform/result.h"

namespace mail {

// The message of the mail jobs. A job sends any number of Log messages and then exactly one of CheckOk, CollectOk
// or Error, after which its thread ends and drops the sending end.
struct MailMsg {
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

  using Variant = std::variant<Log, CheckOk, CollectOk, Error>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  MailMsg(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: every variant converts to a message

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  Variant value;
};

using MailSender = platform::Sender<MailMsg>;
using MailReceiver = platform::Receiver<MailMsg>;

// Starts the access check on a detached thread of its own; the receiving end comes back at once.
MailReceiver spawn_imap_check(Settings settings);

// Starts a collection run on a detached thread of its own; the receiving end comes back at once. The checkpoint
// (mail_state.json) is read and advanced in the program folder, or in `state_folder`.
MailReceiver spawn_collect(Settings settings, std::filesystem::path out_dir, bool reread_all);
MailReceiver spawn_collect(Settings settings, std::filesystem::path out_dir, bool reread_all,
                           std::filesystem::path state_folder);

// The thread bodies of the two jobs.
void imap_check_worker(Settings settings, MailSender tx);
void collect_worker(Settings settings, std::filesystem::path out_dir, bool reread_all, MailSender tx);
void collect_worker(Settings settings, std::filesystem::path out_dir, bool reread_all,
                    std::filesystem::path state_folder, MailSender tx);

// The progress-line sink of the collection job: one MailMsg::Log per line (dropped when nobody listens any more).
void send_log_line(const MailSender& tx, std::string line);

// The progress-line sink of the command-line mode: the line and a line end on standard output.
void print_log_line(std::string line);

// The command-line mail mode for one of the three switches, with the settings of the program folder. The error is
// the check's or the run's text, for the caller to show after "ошибка: ".
Result<void> run_cli(std::string_view mail_switch);
// The same with the settings (and the checkpoint) of another folder.
Result<void> run_cli(std::string_view mail_switch, const std::filesystem::path& program_folder);

}  // namespace mail
