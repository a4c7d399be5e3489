#pragma once
// The bodies of the broker job threads: the device login, and the batch download in two variants that differ only
// in their texts (the window's and the command line's). The window and the command-line mode start these threads
// themselves, each with a job channel whose receiving end they keep.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "bank/download_task.h"
#include "bank/broker_client.h"
#include "bank/jobs.h"
#include "store/bank_settings.h"

namespace app {

inline constexpr std::chrono::seconds BROKER_LOGIN_MIN_WAIT{60};
inline constexpr std::chrono::seconds BROKER_LOGIN_MAX_WAIT{3600};
inline constexpr std::chrono::seconds BROKER_LOGIN_POLL_PAUSE{2};

// How long a device login waits for the user to confirm: the broker's "expires_in", held to 60 seconds at least
// and an hour at most (no real login needs longer, and a huge value must not keep a thread polling for ever).
std::chrono::seconds broker_login_wait(uint64_t expires_in);

// Device login: OpenUrl with the confirmation page, a progress line, then polls every 2 seconds until the user
// confirms (LoginDone), the broker refuses (Failed) or broker_login_wait(expires_in) has passed (Failed). Once the
// receiving end of `job` is gone (the login was let go of), it polls no more and ends without a word.
void broker_login_worker(broker::BrokerClient client, sber::JobSender job);

// The batch download of the window. Each task ends in one Skipped, one ItemError or its FileSaved messages; then
// one Finished.
void broker_download_worker(sber::JobSender job, std::vector<DownloadTask> tasks,
                            std::vector<sber::Profile> profiles, std::filesystem::path out_dir,
                            broker::BrokerClient client, bool skip_existing);

// The same batch with the command line's shorter texts.
void broker_download_worker_cli(sber::JobSender job, std::vector<DownloadTask> tasks,
                                std::vector<sber::Profile> profiles, std::filesystem::path out_dir,
                                broker::BrokerClient client, bool skip_existing);

}  // namespace app
