#pragma once
// Starting a batch download from the bank tab: straight from the bank with the client certificate, or through the
// broker server. The batch runs on a detached thread with copies of everything it needs; the window keeps only the
// receiving end of its messages.

#include <filesystem>
#include <vector>

#include "app/sber_state.h"
#include "bank/broker_client.h"
#include "bank/download_task.h"
#include "bank/jobs.h"
#include "store/bank_settings.h"

namespace app {

// Starts app::broker_download_worker on a detached thread that owns the sending end, the tasks, the settings'
// profiles (the rest of the settings is dropped), the skip flag, the folder and the client; gives the receiving end.
sber::JobReceiver spawn_broker_download(broker::BrokerClient client, sber::Settings settings,
                                        std::vector<DownloadTask> tasks, bool skip_existing,
                                        std::filesystem::path out_dir);

// What a click on the download button does: clears the last batch's results, sets the status line and the task
// list (each task with its profile's identity, for the last export dates), and starts the batch of the settings'
// mode into the bank side's statements folder (the window is busy while it runs). A broker address that cannot be
// used shows its error; no job starts then.
void start_download(SberState& state, const std::vector<DownloadTask>& plan);

}  // namespace app
