#pragma once
// The statement download of the direct bank API for one account and one date, and the check by which the batch
// jobs skip a statement already on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sber {

inline constexpr std::string_view STATEMENT_BANK = "Сбербанк";

// The path of a statement already stored for this account and date, or none. Only asks whether names exist:
// <out>/<date>/Сбербанк_<account>.{txt,zip,1c}, then the older <out>/выписка_<YYYYMMDD>_<account>.{txt,zip}.
std::optional<std::filesystem::path> find_existing_statement(const std::filesystem::path& out_dir,
                                                             std::string_view date, std::string_view account);

// The line sink the downloads hand to the statement intake: it drops every line, since the download reports the
// files it saved itself.
void saver_log_sink(std::string line);

}  // namespace sber
