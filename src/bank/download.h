#pragma once
// What the direct and the broker statement downloads share: the order, poll and fetch steps with the storing of
// the file, and the check by which the batch jobs skip a statement already on disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank/progress.h"
#include "platform/result.h"

namespace sber {

inline constexpr std::string_view STATEMENT_BANK = "Сбербанк";

// The path of a statement already stored for this account and date, or none. Only asks whether names exist:
// <out>/<date>/Сбербанк_<account>.{txt,zip,1c}, then the older <out>/выписка_<YYYYMMDD>_<account>.{txt,zip}.
std::optional<std::filesystem::path> find_existing_statement(const std::filesystem::path& out_dir,
                                                             std::string_view date, std::string_view account);

// The last steps of every statement download, direct or through the broker: looks at every statement of the
// downloaded bytes, hands them to the statement intake (bank "Сбербанк"; a statement that does not tell its day or
// account filed under `date` and `account`) and reports "сохранено: <file name>" per saved path. An intake error
// is returned unchanged. Nothing stored is no success: an empty body fails and writes nothing; bytes that hold no
// statement, or a statement that names another day or another account, are kept as
// <out>/<date>/Сбербанк_<account>.не_выписка.<ext> (never a statement's name) and fail the download, naming that
// file. `write_error` is the template of a failed write of that file ("{}": the system's text).
Result<std::vector<std::filesystem::path>> store_downloaded_statement(const DownloadProgress& progress,
                                                                      std::string_view bytes,
                                                                      std::string_view account,
                                                                      std::string_view date,
                                                                      const std::filesystem::path& out_dir,
                                                                      std::string_view write_error);

// The pause between two polls of a statement task.
inline constexpr std::chrono::seconds STATEMENT_POLL_PAUSE{2};

// How long a number of polls lasts, told in whole minutes after "за": "1 минуту", "2 минуты", "5 минут".
std::string poll_limit_text(uint64_t polls);

// One poll of an ordered statement: the file address once the bank names it, else a status line to show (or none)
// before the next poll.
struct PollAnswer {
  std::optional<std::string> address;
  std::optional<std::string> status;
};

// A statement order the bank has taken: its task number and the poll of that task. The poll fails when the bank
// refuses or keeps the file back too long.
struct OrderedStatement {
  uint64_t task_id = 0;
  std::function<Result<PollAnswer>()> poll;
};

// The steps in which the direct and the broker download differ.
struct StatementSteps {
  std::function<Result<OrderedStatement>()> order;
  std::string_view ordered_status;  // shown once the order is taken; nothing when empty
  std::string_view fetch_status;    // shown before the file is fetched; nothing when empty
  std::function<Result<std::string>(const std::string& address)> fetch;  // the file's bytes
  std::string_view write_error;     // as for store_downloaded_statement
};

// Orders, reports the task number, polls (STATEMENT_POLL_PAUSE apart) until the file address comes, fetches the
// file and stores it with store_downloaded_statement. The first failing step's text ends it.
Result<std::vector<std::filesystem::path>> download_ordered_statement(const StatementSteps& steps,
                                                                      const DownloadProgress& progress,
                                                                      std::string_view account,
                                                                      std::string_view date,
                                                                      const std::filesystem::path& out_dir);

// The line sink the downloads hand to the statement intake: it drops every line, since the download reports the
// files it saved itself.
void saver_log_sink(std::string line);

}  // namespace sber
