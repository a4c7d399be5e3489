#include "bank/accounts.h"

#include <fmt/format.h>

#include <initializer_list>
#include <span>

#include "platform/text.h"
#include "bank/client.h"

namespace sber {

namespace {

using json = platform::Json;

// The first of `keys` that is present decides: its value when it is a string, else the empty text.
std::string first_present_text(const json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (object.contains(key)) return platform::json_string_at(object, key).value_or(std::string());
  }
  return {};
}

const json* account_array(const json& reply) {
  if (!reply.is_object()) return nullptr;
  if (auto it = reply.find("accounts"); it != reply.end() && it->is_array()) return &*it;
  if (auto claims = reply.find("claims"); claims != reply.end() && claims->is_object()) {
    if (auto it = claims->find("accounts"); it != claims->end() && it->is_array()) return &*it;
  }
  return nullptr;
}

constexpr std::string_view CLIENT_INFO_PATHS[] = {"/fintech/api/v1/client-info", "/fintech/api/v2/client-info"};
constexpr std::string_view USER_INFO_PATHS[] = {"/ic/sso/api/v2/oauth/user-info", "/ic/sso/api/v1/oauth/user-info",
                                                "/fintech/api/v1/oauth/user-info", "/fintech/api/v2/oauth/user-info"};

// GET base + path with the bearer header, for each path in turn. A request that cannot be sent, or a 404, goes on
// to the next path; any other status that is not 2xx, or a 2xx reply that is not JSON, ends the search with its
// error. After the last path the error of that last attempt is returned.
Result<json> first_answer_of(const SberClient& client, const std::string& base, std::span<const std::string_view> paths,
                             const std::string& access_token) {
  const platform::http::Headers headers = bearer_headers(access_token);
  std::string error;
  for (std::string_view path : paths) {
    auto reply = client.http.get(base + std::string(path), headers);
    if (!reply) {
      error = get_send_error(path, reply.error());
      continue;
    }
    if (!reply->is_success()) {
      error = bank_status_error(path, *reply);
      if (reply->status == 404) continue;
      return fail(error);
    }
    auto value = reply->json();
    if (!value) return fail(bank_json_error(path, value.error()));
    return value;
  }
  return fail(error);
}

// As first_answer_of; running out of memory ends the request with its text, not the program.
Result<json> get_first_answer(const SberClient& client, const std::string& base, std::span<const std::string_view> paths,
                              const std::string& access_token) {
  return platform::guard_memory([&] { return first_answer_of(client, base, paths, access_token); });
}

std::string first_nonblank_text(const json& object, std::initializer_list<std::string_view> keys) {
  return platform::json_first_nonblank_at(object, keys).value_or(std::string());
}

std::string user_name(const json& reply) {
  if (!reply.is_object()) return "аккаунт СберБизнес ID";
  const std::string organisation =
      first_nonblank_text(reply, {"OrgName", "orgName", "orgShortName", "orgFullName", "orgJuridicalName"});
  std::string person;
  for (std::string_view key : {"lastName", "firstName", "middleName"}) {
    std::string part = first_nonblank_text(reply, {key});
    if (part.empty()) continue;
    if (!person.empty()) person += ' ';
    person += part;
  }
  if (person.empty()) person = first_nonblank_text(reply, {"name", "userPosition"});
  if (!organisation.empty() && !person.empty()) return fmt::format("{} — {}", organisation, person);
  if (!organisation.empty()) return organisation;
  if (!person.empty()) return person;
  std::string login = first_nonblank_text(reply, {"sub", "sid2", "email"});
  return login.empty() ? "аккаунт СберБизнес ID" : login;
}

// The bank's name of the user, which becomes the title of a login: no control or format character of the bank's stays
// in it.
std::string display_name(const json& reply) {
  return platform::clean_name(user_name(reply));
}

}  // namespace

Result<std::vector<Account>> SberClient::accounts() const {
  auto tokens = require_tokens();
  if (!tokens) return fail(tokens.error());
  auto reply = get_first_answer(*this, api_base, CLIENT_INFO_PATHS, tokens->access_token);
  if (!reply) return fail(reply.error());
  return parse_accounts(*reply);
}

Result<std::pair<std::string, std::vector<Account>>> SberClient::user_info() const {
  auto tokens = require_tokens();
  if (!tokens) return fail(tokens.error());
  auto reply = get_first_answer(*this, auth_url, USER_INFO_PATHS, tokens->access_token);
  if (!reply) return fail(reply.error());
  return std::pair(display_name(*reply), parse_accounts(*reply));
}

std::optional<std::string> json_text_field(const json& value, std::string_view first, std::string_view second) {
  for (std::string_view key : {first, second}) {
    auto text = platform::json_string_at(value, key);
    if (!text) continue;
    std::string_view trimmed = platform::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    // A date is kept in the settings and shown like the account it belongs to.
    return platform::clean_name(trimmed);
  }
  return std::nullopt;
}

std::vector<Account> parse_accounts(const json& reply) {
  std::vector<Account> accounts;
  const json* list = account_array(reply);
  if (!list) return accounts;
  for (const json& element : *list) {
    if (!element.is_object()) continue;
    // The number and the name become the settings' and every line's: no control or format character of the
    // bank's stays in them.
    std::string number =
        platform::clean_name(platform::trim(first_present_text(element, {"accountNumber", "number", "account"})));
    if (number.empty()) continue;
    std::string name =
        platform::clean_name(platform::trim(first_present_text(element, {"alias", "name", "accountName"})));
    std::string currency = platform::clean_name(platform::json_string_at(element, "currency").value_or(std::string()));
    Account account;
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
