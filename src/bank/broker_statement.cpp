// The statement download through the broker: the twin of the direct download, with the broker's own order reply,
// task path, poll limits and texts.

#include <fmt/format.h>

#include "bank/broker_client.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "bank/download.h"
#include "bank/jobs.h"

namespace broker {

namespace {

using nlohmann::json;
using platform::http::Body;
using platform::http::Method;
using sber::JobMsg;

constexpr int kMaxPolls = 90;
constexpr std::chrono::seconds kPollPause{2};
constexpr std::string_view kDefaultTasksPath = "/fintech/api/v1/statement/tasks-for-download";
constexpr std::string_view kNoState = "нет ответа";

std::optional<std::string> string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::vector<std::filesystem::path>> BrokerClient::fetch_statement(const platform::Sender<JobMsg>& job,
                                                                         const std::string& access_token,
                                                                         const std::string& account,
                                                                         const std::string& date,
                                                                         const std::filesystem::path& out_dir) const {
  const auto headers = auth_headers(api_key, access_token);

  // Order.
  const json order{{"accountNumber", account}, {"statementDate", date}, {"format", "1C"}, {"encoding", "WINDOWS"}};
  auto ordered = request(Method::Post, "/api/v1/statement", headers, Body::json(order), "заказ выписки");
  if (!ordered) return platform::fail(ordered.error());
  const std::string order_body = ordered->text();
  auto order_reply = platform::parse_json(order_body);
  if (!order_reply) return platform::fail(fmt::format("заказ: {}", order_reply.error()));
  const json* task_value = order_reply->is_object() && order_reply->contains("taskId") ? &(*order_reply)["taskId"]
                                                                                        : nullptr;
  if (!task_value || !task_value->is_number_unsigned()) {
    return platform::fail(fmt::format("заказ выписки: нет taskId в ответе: {}", order_body));
  }
  const uint64_t task_id = task_value->get<uint64_t>();
  const std::string tasks_path = string_at(*order_reply, "tasksPath").value_or(std::string(kDefaultTasksPath));
  job.send(JobMsg::TaskCreated{task_id});

  // Poll for the file address.
  const std::string poll_label = "ссылка на файл";
  std::optional<std::string> address;
  std::string last_state(kNoState);
  for (int poll = 1; poll <= kMaxPolls && !address; ++poll) {
    platform::http::Request req{Method::Get, fmt::format("{}/api/v1/statement/{}", base_url, task_id), headers,
                                {{"tasksPath", tasks_path}}, std::nullopt};
    auto reply = http.send(req);
    if (!reply) return platform::fail(fmt::format("{}: {}", poll_label, reply.error()));
    if (reply->status == 404 || reply->status == 425) {
      platform::sleep_for(kPollPause);
      continue;
    }
    if (!reply->is_success()) return platform::fail(http_error(poll_label, reply->status, reply->text()));
    auto value = platform::parse_json(reply->text());
    if (!value) return platform::fail(fmt::format("ссылка: {}", value.error()));
    if (auto url = string_at(*value, "url"); url && !platform::trim(*url).empty()) {
      address = std::move(*url);  // passed on exactly as the broker wrote it
      break;
    }
    std::optional<std::string> state = string_at(*value, "state");
    if (state && state->empty()) state.reset();
    if (state) last_state = *state;
    job.send(JobMsg::Progress{fmt::format("банк формирует выписку{}…", state ? fmt::format(" ({})", *state) : "")});
    platform::sleep_for(kPollPause);
  }
  if (!address) {
    return platform::fail(fmt::format(
        "банк не отдал файл за 3 минуты (последнее состояние: {}). На тестовой песочнице экспорт файлов часто не "
        "формируется — проверьте на промышленном контуре",
        last_state));
  }

  // The file, through the broker.
  platform::http::Request file_req{Method::Get, base_url + "/api/v1/statement/file", headers, {{"url", *address}},
                                   std::nullopt};
  auto file = http.send(file_req);
  if (!file) return platform::fail(fmt::format("скачивание: {}", file.error()));
  if (!file->is_success()) return platform::fail(http_error("скачивание", file->status, file->text()));

  return sber::store_downloaded_statement(job, file->bytes(), account, date, out_dir, "не удалось сохранить: {}");
}

}  // namespace broker
