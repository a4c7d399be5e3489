/*
 * Talks to the broker server over HTTP. create normalises and checks the base address, then builds
 * the one HTTP client that every copy of the BrokerClient uses. Each call goes through request,
 * which joins base_url and the path and turns send failures and non-2xx replies into error texts;
 * request_json then parses the body as JSON. The read_* functions turn those replies into records,
 * falling back to empty, false or a default for keys that are missing or mistyped. key_headers and
 * auth_headers build what each call sends: status and the device login send the key only, while
 * accounts also sends the bearer token.
 */
#include "bank/broker_client.h"

#include <fmt/format.h>

#include "bank/client.h"
#include "platform/ascii.h"
#include "platform/text.h"

namespace broker {

namespace {

using json = platform::Json;
using platform::http::Body;
using platform::http::Headers;
using platform::http::Method;

constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr std::string_view HTTP_PREFIX = "http://";

// Plain HTTP is allowed to the host localhost only. The host is the text after "http://" up to the first ':',
// '/', '?' or '#'. An address with user information ("http://localhost:1@elsewhere/") is refused as well: the
// connection would go to the host after the '@', with the API key in the clear.
bool is_plain_localhost(std::string_view url) {
  if (!url.starts_with(HTTP_PREFIX)) return false;
  std::string_view rest = url.substr(HTTP_PREFIX.size());
  std::string_view host = rest.substr(0, rest.find_first_of(":/?#"));
  // The authority stops only at '/', '?' or '#', so it keeps the port and any user information.
  // That is why the '@' is looked for here and not in host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return platform::ascii_iequals(host, "localhost") && authority.find('@') == std::string_view::npos;
}

using platform::json_string_at;
using platform::json_unsigned_at;

// Missing keys, non-objects and non-string values all read as "".
std::string text_or_empty(const json& object, std::string_view key) {
  return json_string_at(object, key).value_or(std::string());
}

bool flag_or_false(const json& object, std::string_view key) {
  return platform::json_bool_at(object, key).value_or(false);
}

// A missing key, a value that is not a string, or only whitespace all give no date. Otherwise the
// trimmed text is returned, passed through clean_name.
std::optional<std::string> trimmed_date(const json& object, std::string_view key) {
  auto text = json_string_at(object, key);
  if (!text) return std::nullopt;
  std::string_view trimmed = platform::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  // A date is kept in the settings and shown like the account it belongs to.
  return platform::clean_name(trimmed);
}

}  // namespace

// An unusable key means no X-Api-Key header at all, so the request is still sent, just without the
// key.
Headers key_headers(std::string_view api_key) {
  if (api_key.empty() || !platform::http::is_valid_header_value(api_key)) return {};
  return {{"X-Api-Key", std::string(api_key)}};
}

Headers auth_headers(std::string_view api_key, std::string_view access_token) {
  Headers headers = key_headers(api_key);
  // The token is not checked for emptiness. The Authorization header is left out only when the
  // whole "Bearer …" text fails the header check, and the request then goes with the key alone.
  std::string bearer = fmt::format("Bearer {}", access_token);
  if (platform::http::is_valid_header_value(bearer)) headers.emplace("Authorization", std::move(bearer));
  return headers;
}

std::string http_error(std::string_view label, int status, std::string_view body) {
  // A 401 is attributed to the API key, and the reply body is not shown.
  if (status == 401) return fmt::format("{}: брокер отклонил X-Api-Key (401)", label);
  return fmt::format("{}: HTTP {} {}", label, platform::http::status_line(status), platform::peer_excerpt(body));
}

std::string status_line(const ServiceStatus& status) {
  return fmt::format("сервер {} v{}: сертификат {}", platform::peer_excerpt(status.service),
                     platform::peer_excerpt(status.version), status.cert_loaded ? "загружен" : "НЕ загружен");
}

// The title is cleaned even when it is missing, which gives "". Accounts are read only when the
// profile is an object holding an "accounts" array; otherwise the list stays empty.
LoginProfile read_login_profile(const json& profile) {
  LoginProfile out;
  // The title names the login in the settings and in every line about it.
  out.title = platform::clean_name(text_or_empty(profile, "title"));
  if (profile.is_object()) {
    if (auto it = profile.find("accounts"); it != profile.end() && it->is_array()) {
      out.accounts = read_account_numbers(*it);
    }
  }
  return out;
}

std::vector<std::string> read_account_numbers(const json& elements) {
  std::vector<std::string> numbers;
  if (!elements.is_array()) return numbers;
  for (const json& element : elements) {
    // Elements without a string "account_number" are skipped. Empty strings are kept, unlike in
    // read_accounts.
    if (auto number = json_string_at(element, "account_number")) numbers.push_back(platform::clean_name(*number));
  }
  return numbers;
}

Result<BrokerClient> BrokerClient::create(std::string_view url, std::string_view api_key) {
  std::string_view base = platform::trim(url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return fail("не задан адрес сервиса");
  // The blank check comes first, so an empty address always gets the "не задан" text, not the
  // scheme text.
  if (!base.starts_with(HTTPS_PREFIX) && !is_plain_localhost(base)) {
    return fail("адрес должен начинаться с https:// (или http:// для localhost)");
  }
  platform::http::Options options;
  options.timeout = BROKER_TIMEOUT;
  // Broker replies share the body-size cap of bank replies.
  options.max_body_bytes = sber::MAX_REPLY_BYTES;
  // The key is for the broker alone, like the bearer token: a redirect to another address goes on without both.
  options.origin_headers = {"X-Api-Key"};
  auto http = platform::http::Client::create(std::move(options));
  if (!http) return fail(fmt::format("HTTP-клиент: {}", http.error()));
  // The key is stored trimmed, so a key of only spaces becomes empty and key_headers then sends
  // none.
  return BrokerClient{std::string(base), std::string(platform::trim(api_key)), std::move(*http)};
}

Result<platform::http::Response> BrokerClient::request(Method method, std::string_view path, const Headers& headers,
                                                       std::optional<Body> body, std::string_view label) const {
  // Running out of memory ends the request with its text, not the program.
  return platform::guard_memory([&]() -> Result<platform::http::Response> {
    // path must begin with '/', since base_url has had its trailing slashes removed. The empty
    // braces mean the request carries no extra parameters.
    platform::http::Request req{method, base_url + std::string(path), headers, {}, std::move(body)};
    auto reply = http.send(req);
    if (!reply) return fail(fmt::format("{}: {}", label, reply.error()));
    // Every non-2xx status fails here, 404 included. The statement poll therefore sends its own
    // requests, because there a 404 means "not ready".
    if (!reply->is_success()) return fail(http_error(label, reply->status, reply->text()));
    return reply;
  });
}

Result<json> BrokerClient::request_json(Method method, std::string_view path, const Headers& headers,
                                        std::optional<Body> body, std::string_view label,
                                        std::string_view json_label) const {
  auto reply = request(method, path, headers, std::move(body), label);
  if (!reply) return fail(reply.error());
  // The body is parsed only after a 2xx reply, so an HTTP error never shows up as a JSON error.
  auto value = reply->json();
  if (!value) return fail(fmt::format("{}: {}", json_label, value.error()));
  return value;
}

ServiceStatus read_status(const json& v) {
  return ServiceStatus{text_or_empty(v, "service"),     text_or_empty(v, "version"),
                       text_or_empty(v, "redirect_uri"), text_or_empty(v, "client_id"),
                       flag_or_false(v, "sandbox"),      text_or_empty(v, "api_base"),
                       flag_or_false(v, "cert_loaded"),  flag_or_false(v, "cert_password_set"),
                       json_string_at(v, "cert_error")};
}

DeviceStart read_device_start(const json& v) {
  // Without a usable "expires_in", the device code is taken to last 600 seconds.
  return DeviceStart{text_or_empty(v, "device_code"), text_or_empty(v, "verification_uri"),
                     json_unsigned_at(v, "expires_in").value_or(600)};
}

std::optional<DeviceLogin> read_device_poll(const json& v) {
  // A missing "status", or any value other than "done", reads as still waiting.
  if (json_string_at(v, "status") != "done") return std::nullopt;
  // The access token may come out empty here. refresh_token and expires_in stay unset when they
  // are absent or mistyped.
  DeviceLogin login{text_or_empty(v, "access_token"), json_string_at(v, "refresh_token"),
                    json_unsigned_at(v, "expires_in"), {}};
  if (v.is_object()) {
    // With no "profile" key, the login keeps an empty LoginProfile.
    if (auto it = v.find("profile"); it != v.end()) login.profile = read_login_profile(*it);
  }
  return login;
}

std::vector<sber::Account> read_accounts(const json& v) {
  std::vector<sber::Account> accounts;
  if (!v.is_object()) return accounts;
  auto list = v.find("accounts");
  if (list == v.end() || !list->is_array()) return accounts;
  for (const json& element : *list) {
    auto number = json_string_at(element, "account_number");
    // Elements with no number, or an empty one, are dropped, because an account needs a number to
    // be listed.
    if (!number || number->empty()) continue;
    sber::Account account;
    account.number = platform::clean_name(*number);
    // The label falls back to the raw number, before cleaning, when "name" is missing or is not a
    // string.
    account.label = platform::clean_name(json_string_at(element, "name").value_or(*number));
    // Open and close dates stay unset when they are missing or blank.
    account.open_date = trimmed_date(element, "open_date");
    account.close_date = trimmed_date(element, "close_date");
    accounts.push_back(std::move(account));
  }
  return accounts;
}

Result<ServiceStatus> BrokerClient::status() const {
  auto reply = request_json(Method::Get, "/api/v1/status", key_headers(api_key), std::nullopt, "статус сервиса",
                            "статус");
  if (!reply) return fail(reply.error());
  return read_status(*reply);
}

Result<DeviceStart> BrokerClient::device_start() const {
  auto reply =
      request_json(Method::Post, "/api/v1/device/start", key_headers(api_key), std::nullopt, "вход", "вход");
  if (!reply) return fail(reply.error());
  return read_device_start(*reply);
}

Result<std::optional<DeviceLogin>> BrokerClient::device_poll(const std::string& device_code) const {
  auto reply = request_json(Method::Post, "/api/v1/device/poll", key_headers(api_key),
                            Body::json(json{{"device_code", device_code}}), "опрос входа", "опрос");
  if (!reply) return fail(reply.error());
  return read_device_poll(*reply);
}

// This is the only call here that sends the bearer token; the others carry the API key alone.
Result<std::vector<sber::Account>> BrokerClient::accounts(const std::string& access_token) const {
  auto reply = request_json(Method::Get, "/api/v1/accounts", auth_headers(api_key, access_token), std::nullopt,
                            "счета", "счета");
  if (!reply) return fail(reply.error());
  return read_accounts(*reply);
}

}  // namespace broker
