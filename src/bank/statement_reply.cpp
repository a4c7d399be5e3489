/*
 * Reads the bank's statement replies without any I/O: the task number of an order reply, the file
 * address or not-ready state of a task reply, the file name for the saved bytes, and whether the
 * parsed statements belong to the day and account that were asked for. Each function takes text or
 * parsed values and returns an optional or a string, so the download code calls them in turn and
 * decides itself what to do when nothing comes back.
 */
#include "bank/statement_reply.h"

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/text.h"
#include "store/intake.h"

namespace sber {

namespace {

std::optional<platform::Json> parse_json_text(std::string_view text) {
  auto value = platform::parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Rules for a bare value: a non-negative integer number, or a string of digits.
std::optional<uint64_t> task_number_value(const platform::Json& value) {
  // Only a non-negative integer qualifies; negative and fractional numbers fall to nullopt. A
  // string is trimmed of white space and then of quotes before parsing.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_string()) {
    return platform::parse_decimal(trim_quotes(platform::trim(value.get_ref<const std::string&>())));
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> task_number(const platform::Json& reply) {
  if (auto n = task_number_value(reply)) return n;
  if (!reply.is_object()) return std::nullopt;
  // Keys are tried in this order and a key whose value does not parse is passed over:
  // {"id":-1,"taskId":"17"} gives 17.
  for (const char* key : {"id", "taskId", "task_id"}) {
    auto it = reply.find(key);
    if (it == reply.end()) continue;
    if (auto n = task_number_value(*it)) return n;
  }
  return std::nullopt;
}

std::optional<std::string> file_address(std::string_view body) {
  std::string_view trimmed = platform::trim(body);
  if (trimmed.empty()) return std::nullopt;
  auto json = parse_json_text(trimmed);
  if (!json) {
    // A body that is not JSON counts only when, after trimming, it begins with "http"; anything
    // else means not ready.
    if (trimmed.starts_with("http")) return std::string(trimmed);
    return std::nullopt;
  }
  if (json->is_string()) {
    std::string_view text = platform::trim(json->get_ref<const std::string&>());
    if (text.starts_with("http")) return std::string(text);
    return std::nullopt;
  }
  // For objects the first of these keys with a non-blank string wins, so "url" is preferred over
  // "downloadUrl".
  return platform::json_first_nonblank_at(*json, {"url", "link", "href", "downloadUrl"});
}

std::optional<std::string> task_state(std::string_view body) {
  auto json = parse_json_text(body);
  if (!json || !json->is_object()) return std::nullopt;
  // When "state" is present, "status" is not read, whatever "state" holds.
  return platform::json_string_at(*json, json->contains("state") ? "state" : "status");
}

std::string date_without_dashes(std::string_view date) {
  std::string out;
  for (char c : date)
    if (c != '-') out += c;
  return out;
}

std::string suggested_statement_name(std::string_view date, std::string_view account, std::string_view bytes) {
  // Files starting with "PK" are named .zip, all others .txt; e.g. account "123" and bytes "PK…"
  // give "выписка_<YYYYMMDD>_123.zip".
  const char* ext = bytes.size() >= 2 && bytes.starts_with("PK") ? "zip" : "txt";
  return fmt::format("выписка_{}_{}.{}", date_without_dashes(date), account, ext);
}

std::optional<ForeignStatement> foreign_statement(std::span<const mail::StatementInfo> statements,
                                                  std::string_view account, std::string_view day) {
  for (const mail::StatementInfo& info : statements) {
    const std::optional<std::string> named_day =
        info.date_from ? mail::date_folder_of(*info.date_from) : std::nullopt;
    // A statement that names no day, or whose day the intake cannot read as a date folder, counts
    // as the asked day; the first mismatch found ends the search.
    const bool other_day = named_day && *named_day != day;
    const bool other_account = info.account && *info.account != account;
    if (other_day || other_account) {
      // Whichever of the two the statement does not name is filled from the asked value.
      return ForeignStatement{info.account.value_or(std::string(account)), named_day.value_or(std::string(day))};
    }
  }
  return std::nullopt;
}

}  // namespace sber
