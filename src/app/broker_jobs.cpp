#include "app/broker_jobs.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"
#include "platform/thread.h"
#include "bank/download.h"

namespace app {

namespace {

using sber::JobMsg;

// The texts in which the window's and the command line's batch differ.
struct BatchTexts {
  const char* item;      // n, number of tasks, profile label, account, date
  const char* no_token;  // the task's profile has no access token
  bool skip_with_full_path;
};

constexpr BatchTexts kWindowTexts{"{}/{}: [{}] {} за {}", "нет токена — войдите в этот аккаунт", false};
constexpr BatchTexts kCliTexts{"{}/{} [{}] {} за {}", "нет токена", true};

void run_batch(const BatchTexts& texts, const sber::JobSender& job, const std::vector<DownloadTask>& tasks,
               const std::vector<sber::Profile>& profiles, const std::filesystem::path& out_dir,
               const broker::BrokerClient& client, bool skip_existing) {
  JobMsg::Finished summary;
  uint64_t n = 0;
  for (const DownloadTask& task : tasks) {
    ++n;
    const sber::Profile* profile = task.profile_index < profiles.size() ? &profiles[task.profile_index] : nullptr;
    const std::string label = profile ? profile->label() : std::string();
    const std::string token = profile ? profile->access_token : std::string();
    const std::string item =
        fmt::format(fmt::runtime(texts.item), n, tasks.size(), label, task.account, task.date);

    // A task without a login fails even when its file is already there.
    if (platform::trim(token).empty()) {
      job.send(JobMsg::ItemError{item, texts.no_token});
      ++summary.errors;
      continue;
    }
    if (skip_existing) {
      if (auto existing = sber::find_existing_statement(out_dir, task.date, task.account)) {
        job.send(JobMsg::Skipped{texts.skip_with_full_path
                                     ? fmt::format("{} — уже есть {}", item, existing->string())
                                     : fmt::format("{} — уже есть ({})", item, existing->filename().string())});
        ++summary.skipped;
        continue;
      }
    }
    job.send(JobMsg::Progress{fmt::format("{} — запрос...", item)});
    auto saved = client.fetch_statement(job, token, task.account, task.date, out_dir);
    if (!saved) {
      job.send(JobMsg::ItemError{item, saved.error()});
      ++summary.errors;
      continue;
    }
    ++summary.downloaded;
    for (auto& path : *saved) {
      summary.files.push_back(path);
      job.send(JobMsg::FileSaved{std::move(path)});
    }
  }
  job.send(std::move(summary));
}

}  // namespace

void broker_login_worker(broker::BrokerClient client, sber::JobSender job) {
  auto start = client.device_start();
  if (!start) {
    job.send(JobMsg::Failed{start.error()});
    return;
  }
  job.send(JobMsg::OpenUrl{start->verification_uri});
  job.send(JobMsg::Progress{"открыл страницу входа в браузере — подтвердите доступ"});

  // A validity too large for the clock waits without a deadline rather than overflow it.
  const auto begin = platform::now();
  const uint64_t wait_s = std::max<uint64_t>(start->expires_in, BROKER_LOGIN_MIN_WAIT.count());
  const auto room_s = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::time_point::max() - begin)
                          .count();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait_s < static_cast<uint64_t>(room_s)) deadline = begin + std::chrono::seconds(wait_s);

  for (;;) {
    if (deadline && platform::now() > *deadline) {
      job.send(JobMsg::Failed{"истекло время ожидания входа"});
      return;
    }
    auto polled = client.device_poll(start->device_code);
    if (!polled) {
      job.send(JobMsg::Failed{polled.error()});
      return;
    }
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
  run_batch(kWindowTexts, job, tasks, profiles, out_dir, client, skip_existing);
}

void broker_download_worker_cli(sber::JobSender job, std::vector<DownloadTask> tasks,
                                std::vector<sber::Profile> profiles, std::filesystem::path out_dir,
                                broker::BrokerClient client, bool skip_existing) {
  run_batch(kCliTexts, job, tasks, profiles, out_dir, client, skip_existing);
}

}  // namespace app
