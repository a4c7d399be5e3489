#pragma once
// Bank accounts as the bank lists them (client info and user info), and the broker too.
//
// The requests themselves are sber::SberClient::accounts and sber::SberClient::user_info (client.h); this file
// holds the record and the reading rules, which need no connection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace sber {

// One listed bank account, in the bank's order.
struct Account {
  std::string number;  // trimmed, never empty
  std::string label;   // the account's name; else "<number> (<currency>)"; else the number
  std::optional<std::string> open_date;   // as the bank writes it, trimmed; none when absent or blank
  std::optional<std::string> close_date;  // the same

  bool operator==(const Account&) const = default;
};

// The accounts of a client-info or user-info reply: the array "accounts" at the top level, else the one inside
// the object "claims"; an empty list for any other shape. Elements without a number are skipped.
std::vector<Account> parse_accounts(const platform::Json& reply);

// The value of `first` when it is a JSON string, else of `second` when that is one, trimmed; none when neither is
// a string or the text is blank.
std::optional<std::string> json_text_field(const platform::Json& value, std::string_view first,
                                           std::string_view second);

}  // namespace sber
