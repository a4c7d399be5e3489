/*
 * Turns a bank reply listing accounts into Account records. account_array finds the list at the
 * top-level "accounts" key or under "claims"; parse_accounts walks it, skipping any element that
 * is not an object or has no number, and builds each label from the trimmed alias or name, else
 * the number with its currency, else the bare number. Open and close dates come from
 * json_text_field, which takes either spelling of the key.
 */
#include "sber/accounts.h"

#include <fmt/format.h>

#include <initializer_list>

#include "platform/text.h"

namespace sber {

namespace {

using nlohmann::json;

// The first of `keys` that is present decides: its value when it is a string, else the empty text.
std::string first_present_text(const json& object, std::initializer_list<std::string_view> keys) {
  // Only the first present key is looked at: with {"accountNumber": 5, "number": "40"} the result
  // is empty text, so parse_accounts skips that element.
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

const json* account_array(const json& reply) {
  if (!reply.is_object()) return nullptr;
  // A top-level "accounts" array wins over "claims"."accounts" when both are there.
  if (auto it = reply.find("accounts"); it != reply.end() && it->is_array()) return &*it;
  if (auto claims = reply.find("claims"); claims != reply.end() && claims->is_object()) {
    if (auto it = claims->find("accounts"); it != claims->end() && it->is_array()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> json_text_field(const json& value, std::string_view first, std::string_view second) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : {first, second}) {
    auto it = value.find(key);
    // A key that is missing or not a string falls through to the second key.
    if (it == value.end() || !it->is_string()) continue;
    std::string text(platform::trim(it->get_ref<const std::string&>()));
    // A string that trims to empty ends the search as none: the second key is not tried.
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::vector<Account> parse_accounts(const json& reply) {
  std::vector<Account> accounts;
  const json* list = account_array(reply);
  if (!list) return accounts;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    std::string number(platform::trim(first_present_text(element, {"accountNumber", "number", "account"})));
    if (number.empty()) continue;
    std::string name(platform::trim(first_present_text(element, {"alias", "name", "accountName"})));
    std::string currency;
    if (auto it = element.find("currency"); it != element.end() && it->is_string()) currency = it->get<std::string>();
    Account account;
    // Number "4070", no name and currency "RUB" give the label "4070 (RUB)"; the currency is used
    // untrimmed.
    if (!name.empty()) account.label = name;
    else if (!currency.empty()) account.label = fmt::format("{} ({})", number, currency);
    else account.label = number;
    account.number = std::move(number);
    account.open_date = json_text_field(element, "openDate", "open_date");
    account.close_date = json_text_field(element, "closeDate", "close_date");
    accounts.push_back(std::move(account));
  }
  return accounts;
}

}  // namespace sber
