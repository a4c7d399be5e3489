#pragma once
// The direct batch download: one background job that works through a planned list of statement requests against
// the bank API, one after the other, and reports every outcome as job messages.
//
// Messages: per task, Skipped, or ItemError, or Progress and the download's own messages followed by one FileSaved
// per saved file (or an ItemError); after the last task exactly one Finished. A task's failure never stops the
// batch, and downloaded + skipped + errors equals the number of tasks.

#include <filesystem>
#include <string>
#include <vector>

#include "bank/download_task.h"
#include "bank/jobs.h"
#include "store/bank_settings.h"

namespace sber {

// Starts the batch on a detached thread and returns the receiving end of its messages at once. An empty
// certificate password means none is given (SBER_CERT_PASSWORD then applies).
JobReceiver start_direct_download(Settings settings, std::string cert_password, std::vector<app::DownloadTask> tasks,
                                  bool skip_existing, std::filesystem::path out_dir);

// The thread body. Builds one client per login profile for the whole batch and uses copies of it per task.
void direct_download_worker(Settings settings, std::string cert_password, std::vector<app::DownloadTask> tasks,
                            bool skip_existing, std::filesystem::path out_dir, JobSender job);

}  // namespace sber
