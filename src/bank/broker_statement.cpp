// The statement download through the broker: the order, poll and fetch steps of the broker's server, with its own
// order reply, task path, poll limit and texts.

#include <fmt/format.h>

#include "bank/broker_client.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/zip.h"
#include "bank/download.h"

namespace broker {

namespace {

using json = platform::Json;
using platform::http::Body;
using platform::http::Method;

// polls is checked before it is incremented, so calls 1 to 90 each send a request and call 91
// fails without sending one.
constexpr int kMaxPolls = 90;
// Used when the order reply has no "tasksPath" string.
constexpr std::string_view kDefaultTasksPath = "/fintech/api/v1/statement/tasks-for-download";
// Shown as the last state in the failure text when no poll ever returned a non-empty "state".
constexpr std::string_view kNoState = "нет ответа";

using platform::json_string_at;

// Polls the broker for the file address, at most kMaxPolls times; a 404 or 425 means not ready yet.
std::function<Result<sber::PollAnswer>()> broker_poll(const BrokerClient& client, uint64_t task_id,
                                                      std::string tasks_path, platform::http::Headers headers) {
  // client is captured by reference, so the returned poller must not outlive that BrokerClient;
  // fetch_statement uses it only within its own call. The poll count and last state live inside
  // the lambda, so each order counts its own polls.
  return [&client, task_id, tasks_path = std::move(tasks_path), headers = std::move(headers), polls = 0,
          last_state = std::string(kNoState)]() mutable -> Result<sber::PollAnswer> {
    if (polls++ == kMaxPolls) {
      return fail(fmt::format(
          "банк не отдал файл за {} (последнее состояние: {}). На тестовой песочнице экспорт файлов часто не "
          "формируется — проверьте на промышленном контуре",
          sber::poll_limit_text(kMaxPolls), platform::peer_excerpt(last_state)));
    }
    const std::string poll_label = "ссылка на файл";
    // Sent directly with http.send rather than through request, so that 404 and 425 can be read as
    // "not ready" instead of errors. tasksPath travels as a request parameter.
    platform::http::Request req{Method::Get, fmt::format("{}/api/v1/statement/{}", client.base_url, task_id),
                                headers, {{"tasksPath", tasks_path}}, std::nullopt};
    auto reply = client.http.send(req);
    if (!reply) return fail(fmt::format("{}: {}", poll_label, reply.error()));
    // An empty answer carries neither an address nor a status line, meaning only "poll again".
    if (reply->status == 404 || reply->status == 425) return sber::PollAnswer{};
    if (!reply->is_success()) return fail(http_error(poll_label, reply->status, reply->text()));
    auto value = platform::parse_json(reply->text());
    if (!value) return fail(fmt::format("ссылка: {}", value.error()));
    // An address that is only whitespace counts as none, and polling goes on.
    if (auto url = json_string_at(*value, "url"); url && !platform::trim(*url).empty()) {
      return sber::PollAnswer{std::move(*url), std::nullopt};  // passed on exactly as the broker wrote it
    }
    const std::string state = json_string_at(*value, "state").value_or(std::string());
    // A blank state leaves the last non-empty one in place for the failure text.
    if (!state.empty()) last_state = state;
    // The status line is the progress text for this poll. It names the state only when the broker
    // sent one.
    return sber::PollAnswer{std::nullopt,
                            fmt::format("банк формирует выписку{}…",
                                        state.empty() ? "" : fmt::format(" ({})", platform::peer_excerpt(state)))};
  };
}

Result<sber::OrderedStatement> order_through_broker(const BrokerClient& client,
                                                    const platform::http::Headers& headers,
                                                    const std::string& account, const std::string& date) {
  // The format "1C" and the encoding "WINDOWS" are fixed for every broker order.
  const json order{{"accountNumber", account}, {"statementDate", date}, {"format", "1C"}, {"encoding", "WINDOWS"}};
  auto ordered = client.request(Method::Post, "/api/v1/statement", headers, Body::json(order), "заказ выписки");
  if (!ordered) return fail(ordered.error());
  const std::string order_body = ordered->text();
  auto order_reply = platform::parse_json(order_body);
  if (!order_reply) return fail(fmt::format("заказ: {}", order_reply.error()));
  // taskId must be a JSON unsigned integer: a string, a negative number or a missing key fails,
  // and the failure shows an excerpt of the reply.
  const json* task_value = order_reply->is_object() && order_reply->contains("taskId") ? &(*order_reply)["taskId"]
                                                                                        : nullptr;
  if (!task_value || !task_value->is_number_unsigned()) {
    return fail(fmt::format("заказ выписки: нет taskId в ответе: {}", platform::peer_excerpt(order_body)));
  }
  const uint64_t task_id = task_value->get<uint64_t>();
  // A tasksPath that is missing or not a string falls back to kDefaultTasksPath.
  std::string tasks_path = json_string_at(*order_reply, "tasksPath").value_or(std::string(kDefaultTasksPath));
  // The poller gets its own copy of the headers. The order call only borrowed them.
  return sber::OrderedStatement{task_id, broker_poll(client, task_id, std::move(tasks_path), headers)};
}

}  // namespace

Result<std::vector<std::filesystem::path>> BrokerClient::fetch_statement(const sber::DownloadProgress& progress,
                                                                         const std::string& access_token,
                                                                         const std::string& account,
                                                                         const std::string& date,
                                                                         const std::filesystem::path& out_dir) const {
  // Built once: the order, every poll and the file request all send the same key and bearer token.
  const auto headers = auth_headers(api_key, access_token);
  const sber::StatementSteps steps{
      .order = [&] { return order_through_broker(*this, headers, account, date); },
      .ordered_status = {},
      .fetch_status = {},
      // The file, through the broker.
      .fetch = [&](const std::string& address) -> Result<std::string> {
        // A statement file may hold as much as one entry the statement intake takes.
        platform::http::Request file_req{Method::Get, base_url + "/api/v1/statement/file", headers,
                                         {{"url", address}}, std::nullopt, platform::ZIP_ENTRY_SIZE_LIMIT};
        // The file address goes to the broker as the "url" parameter, not as a separate request to
        // the bank.
        auto file = http.send(file_req);
        if (!file) return fail(fmt::format("скачивание: {}", file.error()));
        if (!file->is_success()) return fail(http_error("скачивание", file->status, file->text()));
        return std::move(file->body);
      },
      .write_error = "не удалось сохранить: {}",
  };
  // The shared download sequence orders, polls and fetches through the steps above, then writes
  // the files. The ordered and fetch status steps are left empty.
  return sber::download_ordered_statement(steps, progress, account, date, out_dir);
}

}  // namespace broker
