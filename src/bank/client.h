#pragma once
// The client of the bank's business API: everything one request needs in one record — the token set of the
// current login profile, the addresses of the authorization server and of the API, the OAuth parameters, and one
// blocking HTTP client set up for mutual TLS with the user's client certificate and any extra trusted roots.
//
// A certificate problem never stops the construction: the client is then built without a client identity and
// keeps the problem as a text for the window to show. Only the extra roots and the HTTP client itself can make
// the construction fail.
//
// Immutable once built; a copy shares the HTTP client's connection pool. The window builds a new client whenever
// the settings, the active profile or the certificate password change.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/accounts.h"
#include "bank/progress.h"
#include "platform/http.h"
#include "platform/result.h"
#include "store/bank_settings.h"

namespace sber {

inline constexpr std::string_view PRODUCTION_API_BASE = "https://fintech.sberbank.ru:9443";
inline constexpr std::string_view TEST_API_BASE = "https://iftfintech.testsbi.sberbank.ru:9443";
inline constexpr std::chrono::seconds BANK_TIMEOUT{90};
// The most a reply of the bank or of the broker may hold, a statement file aside: room for the longest account
// list. A longer reply stops the request with "ответ больше 16 МиБ".
inline constexpr size_t MAX_REPLY_BYTES = size_t{16} << 20;

// The bank's token record: the reply of the token request and the token set a client holds. Tokens are never
// refreshed: refresh_token and expires_in are carried and stored, but no request uses them.
struct Resp {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_in;  // seconds

  // A JSON object with "access_token" (a string), optional "refresh_token" (a string) and "expires_in" (a
  // non-negative integer); absent or null optional keys give none, other keys are ignored. A key that occurs
  // twice, a missing access token or a value of the wrong type is an error (the JSON reader's text).
  static Result<Resp> deserialize(std::string_view json_text);

  bool operator==(const Resp&) const = default;
};

// The address that starts a browser login, and the state it carries: a code is taken only with that state.
struct AuthorizeAddress {
  std::string url;
  std::string state;
};

struct SberClient {
  Resp tokens;                 // of the current profile, trimmed; expires_in always none
  std::string auth_url;        // the authorization server (authorize page, user info)
  std::string api_base;        // the test or production API host, no trailing '/'
  std::string client_id;       // as stored in the profile
  std::string client_secret;   // as stored in the profile
  std::string redirect_uri;
  std::string scope;
  std::string authorize_path;
  std::optional<std::filesystem::path> cert_path;  // the certificate file found; none when none was found
  std::optional<std::string> cert_error;           // why that file gave no client identity
  platform::http::Client http;                     // 90 s per request, mutual TLS when the identity was set up

  // Builds the client from the settings and an optional certificate password, looking for the certificate and
  // the extra roots in the program folder. The second form takes that folder.
  static Result<SberClient> create(const Settings& settings, const std::optional<std::string>& cert_password);
  static Result<SberClient> create(const Settings& settings, const std::optional<std::string>& cert_password,
                                   const std::filesystem::path& program_dir);

  // A copy of the tokens when the access token is not blank, else "токены не заданы — вставьте access_token из
  // ЛК Sber API или пройдите авторизацию.".
  Result<Resp> require_tokens() const;
  bool has_tokens() const;

  // The accounts of the logged-in profile (client info, version 1 then 2).
  Result<std::vector<Account>> accounts() const;
  // A display name of the login and the accounts its user info lists (four paths on the authorization server).
  Result<std::pair<std::string, std::vector<Account>>> user_info() const;

  // Orders the statement of one account and date, waits for the bank to prepare it, downloads it and stores it
  // (download.cpp). Reports the task number and status lines to `progress`; the saved paths (never empty) or one
  // error text. Blocks for up to about three minutes of polling plus the requests.
  Result<std::vector<std::filesystem::path>> download_statement(const DownloadProgress& progress,
                                                                const std::string& account, const std::string& date,
                                                                const std::filesystem::path& out_dir) const;

  // The authorize address of a new browser login, with a fresh nonce and state, and that state (login.cpp).
  AuthorizeAddress authorize_address() const;
  // Exchanges an authorization code for tokens at the API host (login.cpp). Only exchanges: the caller has
  // checked the state already.
  Result<Resp> exchange_code(const std::string& code) const;
};

// What the accounts tab and the command line say when no client certificate was found.
inline constexpr std::string_view NO_CERTIFICATE_LINE =
    "⚠ Сертификат не найден: положите .p12/.pfx рядом с программой (или задайте SBER_CERT_PATH).";

// The line about a client that has no client identity: "⚠ <the certificate's error>" when the certificate could not
// be read or opened, NO_CERTIFICATE_LINE when none was found; nothing when it is loaded.
std::optional<std::string> certificate_warning(const SberClient& client);

// sber::Settings::load from the program folder, then SberClient::create without a certificate password.
Result<SberClient> client_from_saved_settings();

// Authorization: "Bearer <token>"; an empty map when that is not a valid header value.
platform::http::Headers bearer_headers(std::string_view access_token);

// The error texts of a bank request.
// A request that cannot be sent or whose reply cannot be received: "GET <label>: <HTTP client error>".
std::string get_send_error(std::string_view label, std::string_view error);
// A reply whose status is not 2xx: the three-line mutual-TLS text for 495 or a body holding "No required SSL
// certificate", else "<label>: HTTP <status> <reason> <body>", the body as a peer excerpt (one line, about 500 bytes).
std::string bank_status_error(std::string_view label, const platform::http::Response& reply);
// A 2xx reply that is not the expected JSON: "<label>: <JSON error>".
std::string bank_json_error(std::string_view label, std::string_view error);

// True when the extension, ASCII-lower-cased, is exactly "p12" or "pfx".
bool is_certificate_file(const std::filesystem::path& path);
// Every entry of the folder that passes is_certificate_file, in listing order; nothing when it cannot be listed.
std::vector<std::filesystem::path> find_certificate_file(const std::filesystem::path& folder);

}  // namespace sber
