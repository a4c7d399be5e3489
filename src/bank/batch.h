#pragma once
// The direct batch download: one background job that works through a planned list of statement requests against
// the bank API, one after the other, and reports every outcome as job messages.
//
// Messages: per task, Skipped, or ItemError, or Progress and the download's own messages followed by one FileSaved
// per saved file (or an ItemError); after the last task exactly one Finished. A task's failure never stops the
// batch, and downloaded + skipped + errors equals the number of tasks.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank/download_task.h"
#include "bank/jobs.h"
#include "platform/result.h"
#include "store/bank_settings.h"

namespace sber {

// The texts in which the batches of the window and of the command line differ.
struct BatchTexts {
  std::string_view item;     // a task: n, number of tasks, profile label, account, date
  bool skip_with_full_path;  // "<item> — уже есть <path>" rather than "<item> — уже есть (<file name>)"
};

inline constexpr BatchTexts WINDOW_BATCH_TEXTS{"{}/{}: [{}] {} за {}", false};
inline constexpr BatchTexts CLI_BATCH_TEXTS{"{}/{} [{}] {} за {}", true};

// The download of one task, ready to run: the saved paths or one error text.
using TaskDownload = std::function<Result<std::vector<std::filesystem::path>>(const DownloadProgress&)>;

// The steps in which the direct and the broker batch differ.
struct BatchSteps {
  // Asked before the skip test: a text fails the task at once. May be left empty.
  std::function<std::optional<std::string>(const app::DownloadTask&)> refuse;
  // After the skip test: the task's download, or why it cannot start.
  std::function<Result<TaskDownload>(const app::DownloadTask&)> prepare;
};

// The loop of every batch job: per task in plan order the account check (an account that is no file name as it
// stands, or the empty text, fails with "недопустимый номер счёта: <account>" before anything is asked), the
// refusal (first of all, a login whose access token could not be unprotected and is still empty fails with
// store::locked_secret_line of "access_token"), the skip test (a statement already on disk), the preparation, a
// "<item> — запрос..." line and the download, ending in one Skipped, one ItemError or one FileSaved per saved file;
// then one Finished. Whatever a task's steps throw fails that task alone ("непредвиденная ошибка: <its message>").
// The profile label of a task comes from `profiles`.
void run_batch(const JobSender& job, const std::vector<app::DownloadTask>& tasks,
               const std::vector<Profile>& profiles, const BatchTexts& texts, bool skip_existing,
               const std::filesystem::path& out_dir, const BatchSteps& steps);

// Starts the batch on a detached thread and returns the receiving end of its messages at once. With no certificate
// password (or an empty one) SBER_CERT_PASSWORD applies.
JobReceiver start_direct_download(Settings settings, std::optional<std::string> cert_password,
                                  std::vector<app::DownloadTask> tasks, bool skip_existing,
                                  std::filesystem::path out_dir);

// The thread body. Builds one client per login profile for the whole batch and uses copies of it per task.
void direct_download_worker(Settings settings, std::optional<std::string> cert_password,
                            std::vector<app::DownloadTask> tasks, bool skip_existing, std::filesystem::path out_dir,
                            JobSender job);

}  // namespace sber
