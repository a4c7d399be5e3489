#pragma once
// The statement download of the direct bank API for one account and one date, and the check by which the batch
// jobs skip a statement already on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "bank/jobs.h"

namespace sber {

inline constexpr std::string_view STATEMENT_BANK = "Сбербанк";

// The path of a statement already stored for this account and date, or none. Only asks whether names exist:
// <out>/<date>/Сбербанк_<account>.{txt,zip,1c}, then the older <out>/выписка_<YYYYMMDD>_<account>.{txt,zip}.
std::optional<std::filesystem::path> find_existing_statement(const std::filesystem::path& out_dir,
                                                             std::string_view date, std::string_view account);

// The last steps of every statement download, direct or through the broker: hands the downloaded bytes to the
// statement intake (bank "Сбербанк"); when the intake stores nothing, writes the bytes as
// <out>/<date>/Сбербанк_<account>.<zip|txt>; then reports "сохранено: <file name>" per saved path. An intake error
// is returned unchanged and no fallback runs. `write_error` is the template of a failed fallback write ("{}": the
// system's text).
Result<std::vector<std::filesystem::path>> store_downloaded_statement(const JobSender& tx, std::string_view bytes,
                                                                      std::string_view account,
                                                                      std::string_view date,
                                                                      const std::filesystem::path& out_dir,
                                                                      std::string_view write_error);

// The line sink the downloads hand to the statement intake: it drops every line, since the download reports the
// files it saved itself.
void saver_log_sink(std::string line);

}  // namespace sber
