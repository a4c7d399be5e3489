/*
 * Runs the broker job threads: a device login that polls the broker until the user confirms, the
 * broker fails or the time runs out, and statement downloads that hand each task to the shared
 * batch runner with the broker as the fetcher. Both workers report only through their JobSender.
 * The two download entry points differ only in the texts they pass.
 */
#include "app/broker_jobs.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"
#include "platform/thread.h"
#include "bank/batch.h"

namespace app {

namespace {

using sber::JobMsg;

// The batch through the broker: a task whose profile has no access token fails, even when its file is there.
void run_broker_batch(const sber::BatchTexts& texts, std::string_view no_token, const sber::JobSender& job,
                      const std::vector<DownloadTask>& tasks, const std::vector<sber::Profile>& profiles,
                      const std::filesystem::path& out_dir, const broker::BrokerClient& client, bool skip_existing) {
  const auto token_of = [&](const DownloadTask& task) {
    // A profile index past the end of the list yields an empty token, so refuse turns the task
    // down instead of reading out of bounds.
    return task.profile_index < profiles.size() ? profiles[task.profile_index].access_token : std::string();
  };
  const sber::BatchSteps steps{
      .refuse = [&](const DownloadTask& task) -> std::optional<std::string> {
        // A token of blanks counts as missing, and the task fails with the caller's text before
        // any request is made.
        if (platform::trim(token_of(task)).empty()) return std::string(no_token);
        return std::nullopt;
      },
      .prepare = [&](const DownloadTask& task) -> Result<sber::TaskDownload> {
        // The download holds client, task and out_dir by reference and only the token by value, so
        // it is valid only while this function's arguments live.
        return sber::TaskDownload(
            [&client, token = token_of(task), &task, &out_dir](const sber::DownloadProgress& progress) {
              return client.fetch_statement(progress, token, task.account, task.date, out_dir);
            });
      },
  };
  sber::run_batch(job, tasks, profiles, texts, skip_existing, out_dir, steps);
}

}  // namespace

std::chrono::seconds broker_login_wait(uint64_t expires_in) {
  const auto least = static_cast<uint64_t>(BROKER_LOGIN_MIN_WAIT.count());
  const auto most = static_cast<uint64_t>(BROKER_LOGIN_MAX_WAIT.count());
  // For example, expires_in 30 waits 60 seconds, 600 stays 600, and 100000 waits 3600.
  return std::chrono::seconds(std::clamp(expires_in, least, most));
}

void broker_login_worker(broker::BrokerClient client, sber::JobSender job) {
  auto start = client.device_start();
  if (!start) {
    job.send(JobMsg::Failed{start.error()});
    return;
  }
  job.send(JobMsg::OpenUrl{start->verification_uri});
  job.send(JobMsg::Progress{"открыл страницу входа в браузере — подтвердите доступ"});

  // The deadline is fixed once, so time spent in slow polls counts against the same limit.
  const auto deadline = platform::now() + broker_login_wait(start->expires_in);
  for (;;) {
    // Whoever started the login has let go of it (another login took its place, or the window is gone): nobody
    // waits for its tokens any more, so the broker is not asked again with the key.
    if (!job.receiver_alive()) return;
    if (platform::now() > deadline) {
      job.send(JobMsg::Failed{"истекло время ожидания входа"});
      return;
    }
    auto polled = client.device_poll(start->device_code);
    if (!polled) {
      job.send(JobMsg::Failed{polled.error()});
      return;
    }
    // An empty inner value means the user has not confirmed yet, so the loop pauses and polls
    // again.
    if (*polled) {
      job.send(JobMsg::LoginDone{std::move(**polled)});
      return;
    }
    platform::sleep_for(BROKER_LOGIN_POLL_PAUSE);
  }
}

void broker_download_worker(sber::JobSender job, std::vector<DownloadTask> tasks,
                            std::vector<sber::Profile> profiles, std::filesystem::path out_dir,
                            broker::BrokerClient client, bool skip_existing) {
  run_broker_batch(sber::WINDOW_BATCH_TEXTS, "нет токена — войдите в этот аккаунт", job, tasks, profiles, out_dir,
                   client, skip_existing);
}

void broker_download_worker_cli(sber::JobSender job, std::vector<DownloadTask> tasks,
                                std::vector<sber::Profile> profiles, std::filesystem::path out_dir,
                                broker::BrokerClient client, bool skip_existing) {
  // Same batch as the window's, with the command line's shorter refusal text.
  run_broker_batch(sber::CLI_BATCH_TEXTS, "нет токена", job, tasks, profiles, out_dir, client, skip_existing);
}

}  // namespace app
