#pragma once
// How the bank's statement replies are read: the pure steps of the statement download, free of I/O.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "store/statement.h"

namespace sber {

// The task number of an order reply: a bare non-negative integer; a string of digits (white space and any '"'
// around them trimmed, one leading '+' allowed); or the first of the keys "id", "taskId", "task_id" whose value is
// one of these. Values must fit 64 bits.
std::optional<uint64_t> task_number(const platform::Json& reply);

// The file address in a 2xx task reply: a plain-text body beginning with "http", a JSON string beginning with
// "http", or the first non-blank string under "url", "link", "href", "downloadUrl"; trimmed. None: not ready yet.
std::optional<std::string> file_address(std::string_view body);

// The state a not-ready reply names: its "state", or "status" when "state" is absent, when that is a JSON string.
std::optional<std::string> task_state(std::string_view body);

// YYYY-MM-DD as YYYYMMDD (every '-' removed).
std::string date_without_dashes(std::string_view date);

// "выписка_<YYYYMMDD>_<account>.<zip|txt>", zip when the bytes begin with "PK".
std::string suggested_statement_name(std::string_view date, std::string_view account, std::string_view bytes);

// A statement in a reply that is not of the day and account that were asked for: the account and the day it is of
// (the asked ones where it does not say).
struct ForeignStatement {
  std::string account;
  std::string day;  // YYYY-MM-DD
};

// The first statement that names another day than `day` (a ДатаНачала that the intake reads as a date folder) or
// another account than `account` (a РасчСчет, compared exactly); nothing when every statement is of the asked day
// and account or does not say.
std::optional<ForeignStatement> foreign_statement(std::span<const mail::StatementInfo> statements,
                                                  std::string_view account, std::string_view day);

}  // namespace sber
