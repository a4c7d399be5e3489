#include "bank/download.h"

#include <fmt/format.h>

#include <system_error>

#include "store/intake.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/thread.h"
#include "bank/client.h"
#include "bank/statement_reply.h"

namespace sber {

namespace {

bool name_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

std::optional<std::filesystem::path> find_existing_statement(const std::filesystem::path& out_dir,
                                                             std::string_view date, std::string_view account) {
  const std::string safe_account = mail::sanitize_file_name(account);
  const std::filesystem::path date_dir = out_dir / std::string(date);
  for (const char* ext : {"txt", "zip", "1c"}) {
    auto path = date_dir / fmt::format("{}_{}.{}", STATEMENT_BANK, safe_account, ext);
    if (name_exists(path)) return path;
  }
  const std::string compact_date = date_without_dashes(date);
  for (const char* ext : {"txt", "zip"}) {
    auto path = out_dir / fmt::format("выписка_{}_{}.{}", compact_date, safe_account, ext);
    if (name_exists(path)) return path;
  }
  return std::nullopt;
}

void saver_log_sink(std::string) {}

Result<std::vector<std::filesystem::path>> store_downloaded_statement(const JobSender& tx, std::string_view bytes,
                                                                      std::string_view account,
                                                                      std::string_view date,
                                                                      const std::filesystem::path& out_dir,
                                                                      std::string_view write_error) {
  const std::string name = suggested_statement_name(date, account, bytes);
  auto saved = mail::intake_statements(bytes, name, out_dir, std::string(STATEMENT_BANK), saver_log_sink);
  if (!saved) return platform::fail(saved.error());

  if (saved->empty()) {
    // Neither a 1C file nor an archive holding one: keep the bytes as they came, so nothing downloaded is lost.
    const std::filesystem::path folder = out_dir / std::string(date);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return platform::fail(
          fmt::format("не удалось создать папку {}: {}", folder.string(), platform::os_error_text(ec)));
    }
    const std::string ext = std::filesystem::path(name).extension().string().substr(1);
    const std::filesystem::path file =
        folder / fmt::format("{}_{}.{}", STATEMENT_BANK, mail::sanitize_file_name(account), ext);
    if (auto written = platform::write_file_atomic(file, bytes); !written) {
      return platform::fail(fmt::format(fmt::runtime(write_error), written.error()));
    }
    saved->push_back(file);
  }

  for (const auto& path : *saved) {
    tx.send(JobMsg::Progress{fmt::format("сохранено: {}", path.filename().string())});
  }
  return saved;
}


namespace {

struct ApiVersion {
  std::string_view order_path;
  std::string_view task_path;
};

// The bank serves the statement requests in two versions; the second is tried when the first is unknown (404) or
// cannot be reached.
constexpr ApiVersion kApiVersions[] = {
    {"/fintech/api/v1/statement/files", "/fintech/api/v1/statement/tasks-for-download"},
    {"/fintech/api/v2/statement/files", "/fintech/api/v2/statement/tasks-for-download"},
};

// One counter of unsuccessful polls per download, with a limit for each kind of unsuccessful reply.
constexpr uint64_t kMaxNotReadyPolls = 90;
constexpr uint64_t kMaxNotFoundPolls = 60;
constexpr std::chrono::seconds kPollPause{2};

}  // namespace

Result<std::vector<std::filesystem::path>> SberClient::download_statement(const JobSender& job,
                                                                         const std::string& account,
                                                                         const std::string& date,
                                                                         const std::filesystem::path& out_dir) const {
  auto tokens = require_tokens();
  if (!tokens) return platform::fail(tokens.error());
  const auto headers = bearer_headers(tokens->access_token);
  job.send(JobMsg::Progress{"запрос выписки в банке..."});

  // Order.
  std::optional<uint64_t> task;
  std::string_view task_path;
  std::string error;
  for (const ApiVersion& version : kApiVersions) {
    auto reply = http.get(api_base + std::string(version.order_path), headers,
                          {{"accountNumber", account}, {"statementDate", date}, {"format", "1C"},
                           {"encoding", "WINDOWS"}});
    if (!reply) {
      error = get_send_error(version.order_path, reply.error());
      continue;
    }
    if (!reply->is_success()) {
      error = bank_status_error(version.order_path, *reply);
      if (reply->status == 404) continue;
      return platform::fail(error);
    }
    auto value = platform::parse_json(reply->text());
    if (!value) return platform::fail(bank_json_error(version.order_path, value.error()));
    task = task_number(*value);
    if (!task) {
      return platform::fail(fmt::format("{}: не удалось найти id задачи в ответе: {}", version.order_path,
                                        value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    task_path = version.task_path;
    break;
  }
  if (!task) return platform::fail(error);
  job.send(JobMsg::TaskCreated{*task});
  job.send(JobMsg::Progress{"банк формирует выписку..."});

  // Poll until the bank names the file.
  const std::string task_url = fmt::format("{}{}/{}", api_base, task_path, *task);
  uint64_t unsuccessful = 0;
  std::string address;
  for (;;) {
    auto reply = http.get(task_url, headers);
    if (!reply) return platform::fail(get_send_error("tasks-for-download", reply.error()));
    const std::string body = reply->text();
    if (reply->is_success()) {
      if (auto found = file_address(body)) {
        address = std::move(*found);
        break;
      }
      const std::string state = task_state(body).value_or("");
      if (++unsuccessful > kMaxNotReadyPolls) {
        return platform::fail(fmt::format("файл не сформирован за 3 минуты (состояние {})", state));
      }
      job.send(JobMsg::Progress{
          fmt::format("банк формирует выписку{}…", state.empty() ? "" : fmt::format(" ({})", state))});
    } else if (reply->status == 404 || reply->status == 425 || body.find("не найдена") != std::string::npos) {
      if (++unsuccessful > kMaxNotFoundPolls) {
        return platform::fail("выписка не сформирована за 2 минуты — попробуйте позже.");
      }
      job.send(JobMsg::Progress{fmt::format("выписка формируется... {} с", unsuccessful * 2)});
    } else {
      return platform::fail(bank_status_error("tasks-for-download", *reply));
    }
    platform::sleep_for(kPollPause);
  }

  // The file itself: the address as the bank gave it, without the bearer token.
  job.send(JobMsg::Progress{"скачивание файла..."});
  auto file = http.get(address);
  if (!file) return platform::fail(fmt::format("скачивание файла: {}", file.error()));
  if (!file->is_success()) {
    return platform::fail(fmt::format("скачивание: HTTP {}", platform::http::status_line(file->status)));
  }
  return store_downloaded_statement(job, file->bytes(), account, date, out_dir, "не удалось сохранить файл: {}");
}

}  // namespace sber
