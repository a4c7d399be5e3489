#pragma once
// A blocking HTTP client on libcurl.
//
// One Client is set up once (time-out, client identity, extra trusted roots, redirect limit, User-Agent) and then
// sends any number of requests. Copies of a client share its connection pool, which is safe to use from several
// threads at once: each request borrows a curl handle with its live connections and gives it back afterwards.
//
// TLS trusts OpenSSL's default roots (which honour SSL_CERT_FILE and SSL_CERT_DIR) plus the extra roots of the
// client; the extra roots never replace the default ones. The extra roots go into the client's store when it is
// created; the default roots are read once per client (and its copies), at its first TLS connection. Only http and
// https are spoken, for the request and for every redirect. A safety setting that libcurl or OpenSSL refuses fails
// the creation of the client (or the request), never silently weakens it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/certificate.h"
#include "platform/result.h"

namespace platform::http {

// Request headers by name. A value that is_valid_header_value refuses makes the request fail unsent.
using Headers = std::map<std::string, std::string>;
// Query pairs and form fields, in the order they are sent.
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // The whole request: every hop of its redirects with its body. 0 or less: the request fails unsent.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::optional<Identity> identity;                              // client certificate for mutual TLS
  std::vector<Certificate> extra_roots;                          // trusted besides the default roots
  std::string user_agent;                                        // empty: no User-Agent header
  long max_redirects = 10;                                       // 0: a 3xx reply is returned as it is
  // A longer body of the reply that is returned stops the transfer at this size, without reading the rest: the
  // request fails with a text that names the bound ("ответ больше 16 МиБ"). Nothing: no bound. A request may set a
  // bound of its own. The page of a redirect that is followed is never kept nor counted.
  std::optional<size_t> max_body_bytes;
  // Headers (names in any letter case) that go only to the origin (scheme, host and port) of the request's own
  // address, besides Authorization, Proxy-Authorization and Cookie, which always do: a redirect that leaves that
  // origin is followed without them, and they stay off for every later hop.
  std::vector<std::string> origin_headers;
};

// A request body with its content type.
struct Body {
  std::string content_type;
  std::string data;

  // application/x-www-form-urlencoded, fields in order.
  static Body form(const Pairs& fields);
  // Compact JSON. Never fails: bytes that are not valid UTF-8 are replaced by U+FFFD.
  static Body json(const nlohmann::json& value);
};

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  Pairs query;  // appended to the address's own query
  std::optional<Body> body;
  std::optional<size_t> max_body_bytes;  // this request's bound, in place of the client's
};

class Response {
 public:
  int status = 0;
  std::string url;  // the address that answered, after any redirects
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply; names in lower case
  std::string body;

  bool is_success() const { return status >= 200 && status < 300; }
  // The first header of that name (letter case does not matter).
  std::optional<std::string> header(std::string_view name) const;
  const std::string& bytes() const { return body; }
  // The body decoded by the charset of its Content-Type (UTF-8 when there is none or it is unknown), every
  // invalid sequence replaced by U+FFFD.
  std::string text() const;
  // text() read as JSON; the error is the JSON reader's text. A key that occurs twice keeps its last value.
  Result<nlohmann::json> json() const;
};

// Why a request failed. `head` is set when the reply had begun: its status and headers arrived, and then its body
// could not be read (the connection broke off, the time-out struck, the body outgrew the bound); its body is then
// empty. Without it the request got no reply at all.
struct Failure {
  std::string text;
  std::optional<Response> head;
};

class Client {
 public:
  // Fails only when libcurl cannot set up its shared state.
  static Result<Client> create(Options options);

  // The error is the transfer's text (connection, TLS, time-out, too many redirects, an invalid address, a body
  // over the bound, no memory left); a text of libcurl's, which may quote the server, comes as a peer excerpt.
  // Redirects are followed here, hop by hop, up to max_redirects, within the one time-out; a POST turns into a GET
  // after 301, 302 and 303.
  Result<Response> send(const Request& request) const;
  // As send, but tells a request that got no reply from a reply whose body could not be read.
  std::expected<Response, Failure> exchange(const Request& request) const;
  Result<Response> get(std::string_view url, const Headers& headers = {}, const Pairs& query = {}) const;
  Result<Response> post(std::string_view url, const Headers& headers, std::optional<Body> body) const;

  const Options& options() const;

  struct Shared;

 private:
  std::expected<Response, Failure> exchange_hops(const Request& request) const;

  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found".
std::string status_line(int status);

// True when the value has no control character other than horizontal tab, and no DEL (127).
bool is_valid_header_value(std::string_view value);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ stay, a blank becomes '+', every other byte %XX.
std::string form_urlencode(const Pairs& fields);

}  // namespace platform::http
