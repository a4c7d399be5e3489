#pragma once
// The client of the broker server: the intermediary that holds the bank certificate and the bank login for the
// program. It is reached over HTTPS (plain HTTP only on localhost) with an API key; logins are device-style (the
// user confirms in the browser while the program polls). Every request blocks its caller up to 120 seconds.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank/accounts.h"
#include "bank/broker_records.h"
#include "bank/progress.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"

namespace broker {

inline constexpr std::chrono::seconds BROKER_TIMEOUT{120};

// Immutable; copies share the HTTP client's connection pool and may be used on several threads at once.
struct BrokerClient {
  std::string base_url;  // trimmed, no trailing '/'
  std::string api_key;   // trimmed; may be empty
  platform::http::Client http;

  // Checks the address: "не задан адрес сервиса" when it is blank; "адрес должен начинаться с https:// (или
  // http:// для localhost)" unless it is https, or plain http to the host localhost; "HTTP-клиент: {}" when the
  // HTTP client cannot be built.
  static Result<BrokerClient> create(std::string_view url, std::string_view api_key);

  Result<ServiceStatus> status() const;
  Result<DeviceStart> device_start() const;
  // A finished login, or nothing while the user has not confirmed yet.
  Result<std::optional<DeviceLogin>> device_poll(const std::string& device_code) const;
  Result<std::vector<sber::Account>> accounts(const std::string& access_token) const;

  // One statement through the broker: order it, poll for the file address (at most 90 polls, 2 seconds apart),
  // download the file and store it like a direct download does. Reports the task number and status lines to
  // `progress`. The saved paths (never empty) or one error text. Blocks for up to about three minutes plus the
  // requests.
  Result<std::vector<std::filesystem::path>> fetch_statement(const sber::DownloadProgress& progress,
                                                             const std::string& access_token,
                                                             const std::string& account, const std::string& date,
                                                             const std::filesystem::path& out_dir) const;

  // One broker request to `base_url` + `path`: the 2xx reply, or "<label>: <HTTP client error>" when it cannot be
  // sent, or http_error for any other status.
  Result<platform::http::Response> request(platform::http::Method method, std::string_view path,
                                           const platform::http::Headers& headers,
                                           std::optional<platform::http::Body> body, std::string_view label) const;
  // The same, with the reply's body text read as JSON ("<json_label>: <JSON error>" when it is not JSON).
  Result<platform::Json> request_json(platform::http::Method method, std::string_view path,
                                      const platform::http::Headers& headers,
                                      std::optional<platform::http::Body> body, std::string_view label,
                                      std::string_view json_label) const;
};

// X-Api-Key with the key; empty when the key is empty or not a valid header value.
platform::http::Headers key_headers(std::string_view api_key);
// key_headers plus Authorization "Bearer <token>" (left out when not a valid header value).
platform::http::Headers auth_headers(std::string_view api_key, std::string_view access_token);
// "<label>: брокер отклонил X-Api-Key (401)" for 401, else "<label>: HTTP <status> <reason> <body>".
std::string http_error(std::string_view label, int status, std::string_view body);

// The readers of the broker's replies, as the client methods use them: a missing key or a value of another type
// reads as empty, false or the default; any JSON value is accepted.
ServiceStatus read_status(const platform::Json& reply);
DeviceStart read_device_start(const platform::Json& reply);
// The login when "status" is "done", else none (still waiting).
std::optional<DeviceLogin> read_device_poll(const platform::Json& reply);
// The "accounts" elements with a non-empty "account_number"; "name" is the label, else the number.
std::vector<sber::Account> read_accounts(const platform::Json& reply);

// The status as the command line and the accounts tab show it: "сервер <service> v<version>: сертификат
// загружен" (or "НЕ загружен"), the server's values as peer excerpts.
std::string status_line(const ServiceStatus& status);

LoginProfile read_login_profile(const platform::Json& profile);
// From each element its "account_number" when that is a JSON string (also an empty one).
std::vector<std::string> read_account_numbers(const platform::Json& elements);

}  // namespace broker
