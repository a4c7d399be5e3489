#include "bank/batch.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "store/intake.h"
#include "bank/client.h"
#include "bank/download.h"
#include "store/settings_file.h"

namespace sber {

JobReceiver start_direct_download(Settings settings, std::optional<std::string> cert_password,
                                  std::vector<app::DownloadTask> tasks, bool skip_existing,
                                  std::filesystem::path out_dir) {
  return platform::start_job<JobMsg>([settings = std::move(settings), cert_password = std::move(cert_password),
                                      tasks = std::move(tasks), skip_existing,
                                      out_dir = std::move(out_dir)](JobSender job) mutable {
    direct_download_worker(std::move(settings), std::move(cert_password), std::move(tasks), skip_existing,
                           std::move(out_dir), std::move(job));
  });
}

namespace {

// What one task of a batch came to when it did not fail: a skip line, or the saved paths.
struct TaskEnd {
  std::optional<std::string> skipped;
  std::vector<std::filesystem::path> saved;
};

// An account is used as a file name as it stands (<Bank>_<account>.<ext>): one that the name rules would change,
// or the empty text, would share its files with another account.
std::optional<std::string> refuse_account(const std::string& account) {
  if (account.empty() || mail::sanitize_file_name(account) != account) {
    return fmt::format("недопустимый номер счёта: {}", platform::one_line(account));
  }
  return std::nullopt;
}

// Runs one task's steps; whatever they throw fails that task alone, with a text that names it (running out of
// memory as OUT_OF_MEMORY).
template <class F>
Result<TaskEnd> guard_task(F&& run) {
  try {
    return platform::guard_memory(std::forward<F>(run));
  } catch (...) {
    return fail(
        fmt::format("непредвиденная ошибка: {}", platform::peer_excerpt(platform::current_exception_message())));
  }
}

// A login whose access token in the file could not be unprotected has none: its task fails saying so rather than
// go without one.
std::optional<std::string> locked_token(const std::vector<Profile>& profiles, const app::DownloadTask& task) {
  if (task.profile_index >= profiles.size()) return std::nullopt;
  const Profile& profile = profiles[task.profile_index];
  if (!profile.access_token_locked || profile.has_login()) return std::nullopt;
  return store::locked_secret_line("access_token", SETTINGS_FILE);
}

}  // namespace

void run_batch(const JobSender& job, const std::vector<app::DownloadTask>& tasks,
               const std::vector<Profile>& profiles, const BatchTexts& texts, bool skip_existing,
               const std::filesystem::path& out_dir, const BatchSteps& steps) {
  JobMsg::Finished summary;
  uint64_t n = 0;
  for (const app::DownloadTask& task : tasks) {
    ++n;
    const std::string label = task.profile_index < profiles.size() ? profiles[task.profile_index].label() : "";
    const std::string item =
        fmt::format(fmt::runtime(texts.item), n, tasks.size(), label, task.account, task.date);

    Result<TaskEnd> end = guard_task([&]() -> Result<TaskEnd> {
      if (std::optional<std::string> refused = refuse_account(task.account)) return fail(std::move(*refused));
      if (std::optional<std::string> refused = locked_token(profiles, task)) return fail(std::move(*refused));
      if (std::optional<std::string> refused = steps.refuse ? steps.refuse(task) : std::nullopt) {
        return fail(std::move(*refused));
      }
      if (skip_existing) {
        if (auto existing = find_existing_statement(out_dir, task.date, task.account)) {
          return TaskEnd{texts.skip_with_full_path
                             ? fmt::format("{} — уже есть {}", item, platform::path_text(*existing))
                             : fmt::format("{} — уже есть ({})", item, platform::path_text(existing->filename())),
                         {}};
        }
      }
      auto download = steps.prepare(task);
      if (!download) return fail(std::move(download.error()));
      job.send(JobMsg::Progress{fmt::format("{} — запрос...", item)});
      auto saved = (*download)(progress_to(job));
      if (!saved) return fail(std::move(saved.error()));
      return TaskEnd{std::nullopt, std::move(*saved)};
    });

    if (!end) {
      job.send(JobMsg::ItemError{item, std::move(end.error())});
      ++summary.errors;
    } else if (end->skipped) {
      job.send(JobMsg::Skipped{std::move(*end->skipped)});
      ++summary.skipped;
    } else {
      ++summary.downloaded;
      for (auto& path : end->saved) {
        summary.files.push_back(path);
        job.send(JobMsg::FileSaved{std::move(path)});
      }
    }
  }
  job.send(std::move(summary));
}

void direct_download_worker(Settings settings, std::optional<std::string> cert_password,
                            std::vector<app::DownloadTask> tasks, bool skip_existing, std::filesystem::path out_dir,
                            JobSender job) {
  std::map<size_t, SberClient> clients;  // by profile index, for this batch only
  const BatchSteps steps{
      .refuse = {},
      .prepare = [&](const app::DownloadTask& task) -> Result<TaskDownload> {
        auto cached = clients.find(task.profile_index);
        if (cached == clients.end()) {
          Settings for_profile = settings;
          for_profile.active_profile = task.profile_index;
          // An empty password counts as none given. A failure caches nothing: the next task of this profile
          // tries again.
          auto built = SberClient::create(for_profile, cert_password);
          if (!built) return fail(built.error());
          cached = clients.emplace(task.profile_index, std::move(*built)).first;
        }
        return TaskDownload([client = cached->second, &task, &out_dir](const DownloadProgress& progress) {
          return client.download_statement(progress, task.account, task.date, out_dir);
        });
      },
  };
  run_batch(job, tasks, settings.profiles, WINDOW_BATCH_TEXTS, skip_existing, out_dir, steps);
}

}  // namespace sber
