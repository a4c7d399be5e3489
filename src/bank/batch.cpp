#include "bank/batch.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "platform/thread.h"
#include "bank/client.h"
#include "bank/download.h"

namespace sber {

JobReceiver start_direct_download(Settings settings, std::string cert_password, std::vector<app::DownloadTask> tasks,
                                  bool skip_existing, std::filesystem::path out_dir) {
  auto [tx, rx] = platform::channel<JobMsg>();
  platform::spawn_detached([settings = std::move(settings), cert_password = std::move(cert_password),
                            tasks = std::move(tasks), skip_existing, out_dir = std::move(out_dir),
                            tx = std::move(tx)]() mutable {
    direct_download_worker(std::move(settings), std::move(cert_password), std::move(tasks), skip_existing,
                           std::move(out_dir), std::move(tx));
  });
  return std::move(rx);
}

void direct_download_worker(Settings settings, std::string cert_password, std::vector<app::DownloadTask> tasks,
                            bool skip_existing, std::filesystem::path out_dir, JobSender job) {
  const std::optional<std::string> password =
      cert_password.empty() ? std::nullopt : std::optional<std::string>(cert_password);
  std::map<size_t, SberClient> clients;  // by profile index, for this batch only
  JobMsg::Finished summary;
  uint64_t n = 0;
  for (const app::DownloadTask& task : tasks) {
    ++n;
    const std::string label =
        task.profile_index < settings.profiles.size() ? settings.profiles[task.profile_index].label() : "";
    const std::string item = fmt::format("{}/{}: [{}] {} за {}", n, tasks.size(), label, task.account, task.date);

    if (skip_existing) {
      if (auto existing = find_existing_statement(out_dir, task.date, task.account)) {
        job.send(JobMsg::Skipped{fmt::format("{} — уже есть ({})", item, existing->filename().string())});
        ++summary.skipped;
        continue;
      }
    }

    auto cached = clients.find(task.profile_index);
    if (cached == clients.end()) {
      Settings for_profile = settings;
      for_profile.active_profile = task.profile_index;
      auto built = SberClient::create(for_profile, password);
      if (!built) {
        // Nothing is cached: the next task of this profile tries again.
        job.send(JobMsg::ItemError{item, built.error()});
        ++summary.errors;
        continue;
      }
      cached = clients.emplace(task.profile_index, std::move(*built)).first;
    }
    const SberClient client = cached->second;

    job.send(JobMsg::Progress{fmt::format("{} — запрос...", item)});
    auto saved = client.download_statement(job, task.account, task.date, out_dir);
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

}  // namespace sber
