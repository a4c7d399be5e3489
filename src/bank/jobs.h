#pragma once
// The one message type of the bank-API and broker job threads (logins and batch downloads).
//
// Order a receiver can rely on: a download job handles its tasks in plan order; each task ends in one Skipped, one
// ItemError, or one FileSaved per saved file, with Progress and at most one TaskCreated before that end; after the
// last task exactly one Finished. A login job sends at most one OpenUrl, then progress, and ends with exactly one of
// AuthOk, LoginDone or Failed. FileSaved never ends a job.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bank/broker_records.h"
#include "bank/client.h"
#include "bank/progress.h"
#include "platform/channel.h"
#include "platform/message.h"

namespace sber {

// The records a job message can hold; JobMsg::OpenUrl and the others are these.
struct JobRecords {
  // Open this address in the system browser: the login page of the running login, with the state a code must
  // come back with (empty for a page that hands back no code).
  struct OpenUrl {
    std::string url;
    std::string state;
  };
  // The browser login finished; the receiver stores the tokens in the active profile.
  struct AuthOk {
    Resp tokens;
  };
  // The bank (or the broker) accepted the statement order under this number.
  struct TaskCreated {
    uint64_t task_id = 0;
  };
  // One statement file was saved.
  struct FileSaved {
    std::filesystem::path path;
  };
  // One planned task failed.
  struct ItemError {
    std::string item;
    std::string error;
  };
  // One task was skipped because its statement is already on disk; the text names the task and the file.
  struct Skipped {
    std::string text;
  };
  // The broker device login finished with tokens and a profile.
  struct LoginDone {
    broker::DeviceLogin login;
  };
  // The batch is over: every saved path in order, and the numbers of tasks downloaded, skipped and failed.
  struct Finished {
    std::vector<std::filesystem::path> files;
    uint64_t downloaded = 0;
    uint64_t skipped = 0;
    uint64_t errors = 0;
  };
  // A status line for the user.
  struct Progress {
    std::string text;
  };
  // The login job failed.
  struct Failed {
    std::string text;
  };
};

struct JobMsg
    : JobRecords,
      platform::VariantMessage<JobRecords::OpenUrl, JobRecords::AuthOk, JobRecords::TaskCreated,
                               JobRecords::FileSaved, JobRecords::ItemError, JobRecords::Skipped,
                               JobRecords::LoginDone, JobRecords::Finished, JobRecords::Progress, JobRecords::Failed> {
  using VariantMessage::VariantMessage;
};

using JobSender = platform::Sender<JobMsg>;
using JobReceiver = platform::Receiver<JobMsg>;

// The progress of a statement download as TaskCreated and Progress messages on the job's channel.
inline DownloadProgress progress_to(const JobSender& job) {
  return DownloadProgress{[job](uint64_t task_id) { job.send(JobMsg::TaskCreated{task_id}); },
                          [job](std::string line) { job.send(JobMsg::Progress{std::move(line)}); }};
}

}  // namespace sber
