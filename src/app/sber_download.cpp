#include "app/sber_download.h"

#include <fmt/format.h>

#include <utility>

#include "app/broker_jobs.h"
#include "bank/batch.h"
#include "platform/thread.h"

namespace app {

sber::JobReceiver spawn_broker_download(broker::BrokerClient client, sber::Settings settings,
                                        std::vector<DownloadTask> tasks, bool skip_existing,
                                        std::filesystem::path out_dir) {
  return platform::start_job<sber::JobMsg>([tasks = std::move(tasks), profiles = std::move(settings.profiles),
                                           skip_existing, out_dir = std::move(out_dir),
                                           client = std::move(client)](sber::JobSender job) mutable {
    broker_download_worker(std::move(job), std::move(tasks), std::move(profiles), std::move(out_dir),
                           std::move(client), skip_existing);
  });
}

void start_download(SberState& state, const std::vector<DownloadTask>& plan) {
  state.error.reset();
  state.files.clear();
  state.errors.clear();
  state.skipped.clear();
  state.status = fmt::format("Запрос выписок: {} шт…", plan.size());
  const sber::Settings& settings = state.settings;
  // The thread picks each task's profile by its index in its copy of these settings; the window writes the
  // results back by the profile's identity, since a profile may be deleted while the batch runs.
  state.tasks = plan;
  for (DownloadTask& task : state.tasks) {
    task.profile = task.profile_index < settings.profiles.size() ? settings.profiles[task.profile_index].key
                                                                 : sber::ProfileKey{};
  }
  std::filesystem::path out_dir = settings.output_folder(state.program_folder);
  if (settings.use_broker) {
    Result<broker::BrokerClient> client = broker::BrokerClient::create(settings.broker_url, settings.broker_api_key);
    if (!client) {
      // The status line keeps its text; no job starts.
      state.error = client.error();
      return;
    }
    state.download_rx =
        spawn_broker_download(std::move(*client), settings, plan, settings.skip_existing, std::move(out_dir));
    return;
  }
  state.download_rx =
      sber::start_direct_download(settings, state.cert_password, plan, settings.skip_existing, std::move(out_dir));
}

}  // namespace app
