#include "bank/download.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/paths.h"
#include "store/intake.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/zip.h"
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
    auto path = date_dir / mail::statement_file_name(STATEMENT_BANK, account, ext);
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

std::string poll_limit_text(uint64_t polls) {
  const uint64_t minutes =
      std::chrono::duration_cast<std::chrono::minutes>(STATEMENT_POLL_PAUSE * polls).count();
  const uint64_t last_two = minutes % 100;
  const uint64_t last = minutes % 10;
  const char* word = "минут";
  if (last_two < 11 || last_two > 14) {
    if (last == 1) word = "минуту";
    else if (last >= 2 && last <= 4) word = "минуты";
  }
  return fmt::format("{} {}", minutes, word);
}

namespace {

// Keeps bytes that hold no statement of the task for the user to look at, as
// <out>/<date>/Сбербанк_<account>.не_выписка.<ext> (the extension as the intake takes one from the suggested name):
// a name no statement and no look for an existing statement ever has, so a stored statement is never replaced and
// the day is asked for again. An earlier file of that same name is replaced. Gives the file's path.
Result<std::filesystem::path> keep_not_statement(std::string_view bytes, const std::string& name,
                                                 std::string_view account, std::string_view date,
                                                 const std::filesystem::path& out_dir, std::string_view write_error) {
  const std::filesystem::path folder = out_dir / std::string(date);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return fail(
        fmt::format("не удалось создать папку {}: {}", platform::path_text(folder), platform::os_error_text(ec)));
  }
  const std::filesystem::path file =
      folder / mail::not_statement_file_name(STATEMENT_BANK, account, mail::extension_of(name));
  if (auto written = platform::write_file_atomic(file, bytes); !written) {
    return fail(fmt::format(fmt::runtime(write_error), written.error()));
  }
  return file;
}

}  // namespace

Result<std::vector<std::filesystem::path>> store_downloaded_statement(const DownloadProgress& progress,
                                                                      std::string_view bytes,
                                                                      std::string_view account,
                                                                      std::string_view date,
                                                                      const std::filesystem::path& out_dir,
                                                                      std::string_view write_error) {
  if (bytes.empty()) return fail("получен пустой файл, ничего не сохранено");
  const std::string name = suggested_statement_name(date, account, bytes);

  // A well-behaved bank sends the day and the account that were asked for. A statement of another one is no
  // statement of this task: stored under its own name it would replace another day's or another account's file.
  auto statements = mail::read_statements(bytes, name);
  if (!statements) return fail(statements.error());
  if (const std::optional<ForeignStatement> foreign = foreign_statement(*statements, account, date)) {
    const std::string came = fmt::format("банк прислал выписку по счёту {} за {} вместо {} за {}",
                                         platform::peer_excerpt(foreign->account), foreign->day, account, date);
    auto kept = keep_not_statement(bytes, name, account, date, out_dir, write_error);
    if (!kept) return fail(fmt::format("{}, ничего не сохранено: {}", came, kept.error()));
    return fail(fmt::format("{}, сохранена как {}", came, platform::path_text(kept->filename())));
  }

  // A statement that does not say its day or account is filed under the ones asked for.
  mail::IntakeFailure failure = mail::IntakeFailure::Data;
  auto saved = mail::intake_statements(bytes, name, out_dir, std::string(STATEMENT_BANK), saver_log_sink, failure,
                                       {.day = std::string(date), .account = std::string(account)});
  if (!saved) return fail(saved.error());

  if (saved->empty()) {
    // Neither a 1C file nor an archive holding one (an error page, say): no statement for that day, but the bytes
    // are kept aside where the user can see what came.
    auto kept = keep_not_statement(bytes, name, account, date, out_dir, write_error);
    if (!kept) return fail(fmt::format("получен файл без 1C-выписки, ничего не сохранено: {}", kept.error()));
    return fail(fmt::format("получен файл без 1C-выписки, сохранён как {}", platform::path_text(kept->filename())));
  }

  for (const auto& path : *saved) progress.line(fmt::format("сохранено: {}", platform::path_text(path.filename())));
  return saved;
}

Result<std::vector<std::filesystem::path>> download_ordered_statement(const StatementSteps& steps,
                                                                      const DownloadProgress& progress,
                                                                      std::string_view account,
                                                                      std::string_view date,
                                                                      const std::filesystem::path& out_dir) {
  auto ordered = steps.order();
  if (!ordered) return fail(ordered.error());
  progress.task_created(ordered->task_id);
  if (!steps.ordered_status.empty()) progress.line(std::string(steps.ordered_status));

  std::optional<std::string> address;
  while (!address) {
    auto answer = ordered->poll();
    if (!answer) return fail(answer.error());
    address = std::move(answer->address);
    if (address) break;
    if (answer->status) progress.line(std::move(*answer->status));
    platform::sleep_for(STATEMENT_POLL_PAUSE);
  }

  if (!steps.fetch_status.empty()) progress.line(std::string(steps.fetch_status));
  auto bytes = steps.fetch(*address);
  if (!bytes) return fail(bytes.error());
  return store_downloaded_statement(progress, *bytes, account, date, out_dir, steps.write_error);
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

// Polls the bank's task until it names the file. Both kinds of unsuccessful reply count on one counter.
std::function<Result<PollAnswer>()> direct_poll(const SberClient& client, std::string task_url,
                                                platform::http::Headers headers) {
  return [&client, task_url = std::move(task_url), headers = std::move(headers),
          unsuccessful = uint64_t{0}]() mutable -> Result<PollAnswer> {
    auto reply = client.http.get(task_url, headers);
    if (!reply) return fail(get_send_error("tasks-for-download", reply.error()));
    const std::string body = reply->text();
    if (reply->is_success()) {
      if (auto found = file_address(body)) return PollAnswer{std::move(*found), std::nullopt};
      const std::string state = platform::peer_excerpt(task_state(body).value_or(""));
      if (++unsuccessful > kMaxNotReadyPolls) {
        return fail(
            fmt::format("файл не сформирован за {} (состояние {})", poll_limit_text(kMaxNotReadyPolls), state));
      }
      return PollAnswer{
          std::nullopt,
          fmt::format("банк формирует выписку{}…", state.empty() ? "" : fmt::format(" ({})", state))};
    }
    if (reply->status == 404 || reply->status == 425 || body.find("не найдена") != std::string::npos) {
      if (++unsuccessful > kMaxNotFoundPolls) {
        return fail(fmt::format("выписка не сформирована за {} — попробуйте позже.",
                                          poll_limit_text(kMaxNotFoundPolls)));
      }
      return PollAnswer{std::nullopt, fmt::format("выписка формируется... {} с",
                                                  unsuccessful * STATEMENT_POLL_PAUSE.count())};
    }
    return fail(bank_status_error("tasks-for-download", *reply));
  };
}

// Orders the statement, version 1 first; the error of the last version tried when none takes the order.
Result<OrderedStatement> order_direct(const SberClient& client, const platform::http::Headers& headers,
                                      const std::string& account, const std::string& date) {
  std::string error;
  for (const ApiVersion& version : kApiVersions) {
    auto reply = client.http.get(client.api_base + std::string(version.order_path), headers,
                                 {{"accountNumber", account}, {"statementDate", date}, {"format", "1C"},
                                  {"encoding", "WINDOWS"}});
    if (!reply) {
      error = get_send_error(version.order_path, reply.error());
      continue;
    }
    if (!reply->is_success()) {
      error = bank_status_error(version.order_path, *reply);
      if (reply->status == 404) continue;
      return fail(error);
    }
    auto value = platform::parse_json(reply->text());
    if (!value) return fail(bank_json_error(version.order_path, value.error()));
    std::optional<uint64_t> task = task_number(*value);
    if (!task) {
      return fail(fmt::format(
          "{}: не удалось найти id задачи в ответе: {}", version.order_path,
          platform::peer_excerpt(value->dump(-1, ' ', false, platform::Json::error_handler_t::replace))));
    }
    return OrderedStatement{
        *task, direct_poll(client, fmt::format("{}{}/{}", client.api_base, version.task_path, *task), headers)};
  }
  return fail(error);
}

}  // namespace

Result<std::vector<std::filesystem::path>> SberClient::download_statement(const DownloadProgress& progress,
                                                                         const std::string& account,
                                                                         const std::string& date,
                                                                         const std::filesystem::path& out_dir) const {
  auto tokens = require_tokens();
  if (!tokens) return fail(tokens.error());
  const auto headers = bearer_headers(tokens->access_token);
  progress.line("запрос выписки в банке...");

  const StatementSteps steps{
      .order = [&] { return order_direct(*this, headers, account, date); },
      .ordered_status = "банк формирует выписку...",
      .fetch_status = "скачивание файла...",
      // The file itself: the address as the bank gave it, without the bearer token.
      .fetch = [this](const std::string& address) -> Result<std::string> {
        // A statement file may hold as much as one entry the statement intake takes.
        auto file = http.send({.url = address, .max_body_bytes = platform::ZIP_ENTRY_SIZE_LIMIT});
        if (!file) return fail(fmt::format("скачивание файла: {}", file.error()));
        if (!file->is_success()) {
          return fail(fmt::format("скачивание: HTTP {}", platform::http::status_line(file->status)));
        }
        return std::move(file->body);
      },
      .write_error = "не удалось сохранить файл: {}",
  };
  return download_ordered_statement(steps, progress, account, date, out_dir);
}

}  // namespace sber
