#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/openssl_error.h"
#include "platform/text.h"

namespace platform::http {

namespace {

constexpr size_t MAX_IDLE_HANDLES = 8;

const std::string OUT_OF_MEMORY_TEXT(OUT_OF_MEMORY);

// libcurl's process-wide set-up, done once; its result stays for every later client.
CURLcode global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) continue;
    if (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c)) continue;
    return false;
  }
  return true;
}

std::string without_json_exception_prefix(std::string text) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest reads well on its own.
  if (!text.empty() && text.front() == '[') {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// "64 МиБ", or the bytes when the bound is no whole number of MiB.
std::string size_text(size_t bytes) {
  constexpr size_t MIB = size_t{1} << 20;
  if (bytes % MIB == 0) return fmt::format("{} МиБ", bytes / MIB);
  return fmt::format("{} байт", bytes);
}

// What one hop gathers while libcurl runs it.
struct Transfer {
  Response response;
  bool follows_redirects = false;
  std::optional<size_t> max_body;
  bool over_bound = false;
  bool out_of_memory = false;
  // The reply whose headers are being read: its status, and whether it names a Location.
  int status = 0;
  bool has_location = false;
  // The headers of the reply that is returned have all arrived; what fails now fails its body.
  bool head_done = false;
  // The reply is a redirect that is going to be followed. Its body is no part of the answer: it is read past (so
  // that the connection can carry the next hop), neither kept nor counted against the bound; the time-out bounds it.
  bool redirect = false;
};

// The callbacks run inside libcurl, which is C: no exception may leave them. Running out of memory stops the
// transfer (a write callback that takes fewer bytes than it got ends it with CURLE_WRITE_ERROR).
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->redirect) return n;
  if (transfer->max_body && n > *transfer->max_body - transfer->response.body.size()) {
    transfer->over_bound = true;
    return 0;
  }
  try {
    transfer->response.body.append(data, n);
  } catch (const std::exception&) {
    transfer->out_of_memory = true;
    return 0;
  }
  return n;
}

size_t read_header(Transfer& transfer, std::string_view line) {
  // A status line starts the headers of a new reply (an interim 1xx reply before the real one).
  if (line.starts_with("HTTP/")) {
    transfer.response.headers.clear();
    transfer.status = 0;
    transfer.has_location = false;
    transfer.head_done = false;
    transfer.redirect = false;
    if (size_t blank = line.find(' '); blank != std::string_view::npos) {
      std::string_view code = line.substr(blank + 1, 3);
      if (code.size() == 3 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
        transfer.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return line.size();
  }
  if (trim_ascii(line).empty()) {
    // The end of a reply's headers. An interim 1xx reply and a redirect that is going to be followed are not the
    // reply that is returned.
    transfer.redirect = transfer.follows_redirects && transfer.status >= 300 && transfer.status < 400 &&
                        transfer.has_location;
    transfer.head_done = transfer.status >= 200 && !transfer.redirect;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view raw_name = line.substr(0, colon);
  std::string name(trim_ascii(raw_name));
  for (char& c : name) c = ascii_lower(c);
  std::string value(trim_ascii(line.substr(colon + 1)));
  // A Location as libcurl reads one: the name right before the colon, and a value of more than blanks.
  if (ascii_iequals(raw_name, "location") &&
      value.find_first_not_of(std::string_view(" \t\r\n\v\f")) != std::string::npos) {
    transfer.has_location = true;
  }
  transfer.response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    return read_header(*transfer, std::string_view(data, size * count));
  } catch (const std::exception&) {
    transfer->out_of_memory = true;
    return 0;  // a header callback that takes fewer bytes than it got ends the transfer
  }
}

// Sets the options of a curl handle in order. The first option libcurl refuses is kept, by name, and no further
// option is set: a request must not go out with less than it asked for.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}

  template <class T>
  void operator()(CURLoption option, T value) {
    if (!error_.empty()) return;
    if (CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK) {
      const curl_easyoption* known = curl_easy_option_by_id(option);
      error_ = fmt::format("libcurl не принял параметр CURLOPT_{}: {}",
                           known ? known->name : std::to_string(option), curl_easy_strerror(rc));
    }
  }

  const std::string& error() const { return error_; }

 private:
  CURL* easy_;
  std::string error_;
};

// The schemes a client speaks, for the first request and for every redirect.
void restrict_protocols(OptionSetter& set) {
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

Result<std::string> url_with_query(const std::string& url, const Pairs& query) {
  if (query.empty()) return url;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail(OUT_OF_MEMORY_TEXT);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  for (const auto& pair : query) {
    const std::string piece = form_urlencode({pair});
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_QUERY, piece.c_str(), CURLU_APPENDQUERY); rc != CURLUE_OK) {
      return fail(curl_url_strerror(rc));
    }
  }
  char* out = nullptr;
  const CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  const std::unique_ptr<char, decltype(&curl_free)> owned(out, curl_free);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return std::string(owned.get());
}

// Scheme, host and port of an address, the scheme and host in lower case and the port filled in from the scheme.
// Nothing when libcurl cannot read the address.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* out = nullptr;
    const CURLUcode rc = curl_url_get(u.get(), part, &out, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0);
    const std::unique_ptr<char, decltype(&curl_free)> owned(out, curl_free);
    if (rc != CURLUE_OK || !owned) return std::nullopt;
    origin += ascii_lower(std::string_view(owned.get()));
    origin += '\n';
  }
  return origin;
}

// Credentials that never follow a redirect to another origin, whatever the client's options say (as libcurl and
// browsers have it).
constexpr std::string_view ALWAYS_ORIGIN_BOUND[] = {"Authorization", "Proxy-Authorization", "Cookie"};

bool is_origin_bound(std::string_view name, const std::vector<std::string>& named) {
  const auto same = [&](std::string_view n) { return ascii_iequals(n, name); };
  return std::ranges::any_of(ALWAYS_ORIGIN_BOUND, same) || std::ranges::any_of(named, same);
}

}  // namespace

// The state that every copy of a client shares: its options, the curl share (DNS cache and TLS sessions) and the
// idle curl handles, each of which keeps its own live connections.
struct Client::Shared {
  Options options;
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share{nullptr, curl_share_cleanup};
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;
  std::once_flag defaults_once;
  bool defaults_loaded = false;
  // The extra roots from the start; the default ones from the first TLS connection.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> trust{nullptr, X509_STORE_free};

  ~Shared() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    share.reset();  // now: its clean-up takes the locks, which are gone before a member declared ahead of them
  }

  // The store of the extra roots, made when the client is created; a root the store refuses fails the creation.
  Result<void> make_trust_store() {
    trust.reset(X509_STORE_new());
    if (!trust) return fail(fmt::format("не удалось создать хранилище доверенных сертификатов: {}",
                                        take_openssl_errors()));
    for (size_t i = 0; i < options.extra_roots.size(); ++i) {
      if (X509_STORE_add_cert(trust.get(), options.extra_roots[i].native()) != 1) {
        return fail(fmt::format("не удалось добавить дополнительный корневой сертификат {}: {}", i + 1,
                                take_openssl_errors()));
      }
    }
    // As libcurl does by default: a trusted certificate ends the chain even when it is not self-signed.
    if (X509_STORE_set_flags(trust.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
      return fail(fmt::format("не удалось задать флаги проверки сертификатов: {}", take_openssl_errors()));
    }
    ERR_clear_error();
    return {};
  }

  // The roots every TLS connection of this client trusts: the extra roots and OpenSSL's default locations (which
  // honour SSL_CERT_FILE and SSL_CERT_DIR; a missing file is no error). The default ones are added once, at the
  // first TLS connection, and shared by all of them: reading the system bundle for every connection would cost
  // more than the handshake. Nothing when they cannot be added.
  X509_STORE* trust_store() {
    std::call_once(defaults_once, [this] {
      defaults_loaded = X509_STORE_set_default_paths(trust.get()) == 1;
      ERR_clear_error();
    });
    return defaults_loaded ? trust.get() : nullptr;
  }

  // Called for every new TLS connection, after libcurl has set up its context: the trusted roots and the client
  // identity go in here.
  static CURLcode setup_ssl_context(CURL*, void* native_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(native_ctx);
    auto* self = static_cast<Shared*>(user);
    X509_STORE* store = self->trust_store();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, store);
    if (const auto& id = self->options.identity) {
      if (SSL_CTX_use_certificate(ctx, id->certificate()) != 1 || SSL_CTX_use_PrivateKey(ctx, id->key()) != 1) {
        return CURLE_SSL_CERTPROBLEM;
      }
      for (const Certificate& extra : id->chain()) {
        if (SSL_CTX_add1_chain_cert(ctx, extra.native()) != 1) return CURLE_SSL_CERTPROBLEM;
      }
    }
    ERR_clear_error();
    return CURLE_OK;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  // An idle handle, or a new one that shares this client's state.
  Result<CURL*> borrow() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        curl_easy_reset(easy);  // keeps the live connections and the share
        return easy;
      }
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return fail("не удалось создать запрос libcurl");
    OptionSetter set(easy.get());
    set(CURLOPT_SHARE, share.get());
    if (!set.error().empty()) return fail(set.error());
    return easy.release();
  }

  void give_back(CURL* easy) {
    {
      std::lock_guard guard(pool_mutex);
      if (idle.size() < MAX_IDLE_HANDLES) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

Body Body::form(const Pairs& fields) { return {"application/x-www-form-urlencoded", form_urlencode(fields)}; }

Body Body::json(const nlohmann::json& value) {
  // A text that is not UTF-8 (an account number typed with a stray byte) has its bad bytes replaced rather than
  // ending the request with an exception: the server then refuses what it cannot use, like any other bad value.
  return {"application/json", value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace)};
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string Response::text() const {
  std::string charset = "UTF-8";
  if (auto type = header("content-type")) {
    const std::string lower = ascii_lower(*type);
    if (size_t at = lower.find("charset="); at != std::string::npos) {
      std::string_view value = std::string_view(*type).substr(at + 8);
      value = value.substr(0, value.find(';'));
      value = trim_ascii(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) charset = std::string(value);
    }
  }
  if (!ascii_iequals(charset, "utf-8") && !ascii_iequals(charset, "utf8")) {
    std::string out;
    if (decode_charset(body, charset.c_str(), out)) return out;
  }
  return from_utf8_lossy(body);
}

Result<nlohmann::json> Response::json() const {
  return guard_memory([&]() -> Result<nlohmann::json> {
    try {
      return nlohmann::json::parse(text());
    } catch (const nlohmann::json::exception& e) {
      // The parser's text quotes the token it stopped at, which may be most of the body.
      return fail(peer_excerpt(without_json_exception_prefix(e.what())));
    }
  });
}

Result<Client> Client::create(Options options) {
  if (CURLcode rc = global_init(); rc != CURLE_OK) {
    return fail(fmt::format("не удалось запустить libcurl: {}", curl_easy_strerror(rc)));
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->share.reset(curl_share_init());
  if (!shared->share) return fail("не удалось создать общее состояние запросов libcurl");
  CURLSH* share = shared->share.get();
  CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share, CURLSHOPT_USERDATA, shared.get());
  if (rc != CURLSHE_OK) {
    return fail(fmt::format("libcurl не даёт запросам общих соединений: {}", curl_share_strerror(rc)));
  }
  if (auto store = shared->make_trust_store(); !store) return fail(store.error());

  // Every request sets the allowed schemes again (a handle is reset between requests); a libcurl that refuses them
  // is found out here, before the client is handed out.
  Result<CURL*> probe = shared->borrow();
  if (!probe) return fail(probe.error());
  OptionSetter set(*probe);
  restrict_protocols(set);
  shared->give_back(*probe);
  if (!set.error().empty()) return fail(set.error());
  return Client(std::move(shared));
}

const Options& Client::options() const { return shared_->options; }

Result<Response> Client::get(std::string_view url, const Headers& headers, const Pairs& query) const {
  return send(Request{Method::Get, std::string(url), headers, query, std::nullopt});
}

Result<Response> Client::post(std::string_view url, const Headers& headers, std::optional<Body> body) const {
  return send(Request{Method::Post, std::string(url), headers, {}, std::move(body)});
}

Result<Response> Client::send(const Request& request) const {
  auto reply = exchange(request);
  if (!reply) return fail(std::move(reply.error().text));
  return std::move(*reply);
}

namespace {

// One hop of a request as it goes out: its address, method and body, and whether the origin-bound headers still
// go with it.
struct Hop {
  std::string url;
  Method method = Method::Get;
  const Body* body = nullptr;
  bool origin_headers = true;
};

// The header lines of one hop; an error text when a header cannot go out.
Result<Slist> header_lines(const Headers& headers, const Options& options, const Hop& hop) {
  Slist list;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) return fail(fmt::format("недопустимое имя заголовка: {}", name));
    if (!is_valid_header_value(value)) return fail(fmt::format("недопустимое значение заголовка {}", name));
    if (!hop.origin_headers && is_origin_bound(name, options.origin_headers)) continue;
    if (ascii_iequals(name, "content-type")) has_content_type = true;
    // "Name;" is how libcurl is told to send a header with an empty value.
    if (!append(list, value.empty() ? name + ";" : name + ": " + value)) return fail(OUT_OF_MEMORY_TEXT);
  }
  if (hop.method == Method::Post && !has_content_type) {
    // Without a body no Content-Type goes out at all ("Name:" removes libcurl's own default).
    const std::string line = hop.body ? "Content-Type: " + hop.body->content_type : "Content-Type:";
    if (!append(list, line)) return fail(OUT_OF_MEMORY_TEXT);
  }
  if (!append(list, "Expect:")) return fail(OUT_OF_MEMORY_TEXT);  // no 100-continue round trip
  return list;
}

// The method after a redirect with this status, as browsers and libcurl have it: 303 turns any request into a
// GET, 301 and 302 turn a POST into one; 307 and 308 keep the method and the body.
bool redirect_drops_body(int status, Method method) {
  return status == 303 || ((status == 301 || status == 302) && method == Method::Post);
}

// libcurl words a time-out with the time of the hop that ran out of it ("Operation timed out after 597 milliseconds
// with 0 bytes received", "Failed to connect to host port 443 after 200 ms: Timeout was reached"), while the time-out
// bounds the whole request with its redirects: the figure becomes the time since the request began. A text without
// a figure stays as it is.
//
// That time is rounded up to the next whole millisecond. libcurl counts its milliseconds so that a hop may end up to
// one millisecond before its time is up (across a second boundary its difference of two times rounds up), so a
// request that ran out of 300 ms may have taken 299.2 ms by the same clock: rounded down it would claim less than
// the time-out it ran out of.
std::string with_request_time(std::string text, std::chrono::steady_clock::duration since_start) {
  const auto shown = std::chrono::ceil<std::chrono::milliseconds>(since_start);
  constexpr std::string_view AFTER = " after ";
  for (size_t at = text.find(AFTER); at != std::string::npos; at = text.find(AFTER, at + 1)) {
    const size_t digits = at + AFTER.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view unit = std::string_view(text).substr(end);
    if (end > digits && (unit.starts_with(" milliseconds") || unit.starts_with(" ms"))) {
      return text.replace(digits, end - digits, std::to_string(shown.count()));
    }
  }
  return text;
}

}  // namespace

std::expected<Response, Failure> Client::exchange(const Request& request) const {
  try {
    return exchange_hops(request);
  } catch (const std::exception&) {
    // Only running out of memory throws here: libcurl is C, and every text above is built from bounded parts.
    return std::unexpected(Failure{OUT_OF_MEMORY_TEXT, std::nullopt});
  }
}

std::expected<Response, Failure> Client::exchange_hops(const Request& request) const {
  auto no_reply = [](std::string text) { return std::unexpected(Failure{std::move(text), std::nullopt}); };
  const Options& options = shared_->options;
  // One time-out for the whole request: every hop gets what is left of it.
  const auto start = std::chrono::steady_clock::now();
  const auto since_start = [start] { return std::chrono::steady_clock::now() - start; };
  auto url = url_with_query(request.url, request.query);
  if (!url) return no_reply(fmt::format("неверный адрес: {}", url.error()));
  // Checked before anything goes out, so that a bad header fails the request whichever hop it would leave on.
  if (auto lines = header_lines(request.headers, options, Hop{}); !lines) return no_reply(std::move(lines.error()));

  Result<CURL*> borrowed = shared_->borrow();
  if (!borrowed) return no_reply(std::move(borrowed.error()));
  CURL* easy = *borrowed;
  struct GiveBack {
    Shared* shared;
    CURL* easy;
    ~GiveBack() { shared->give_back(easy); }
  } give_back{shared_.get(), easy};

  const std::optional<std::string> first_origin = origin_of(*url);
  const std::optional<size_t> max_body = request.max_body_bytes ? request.max_body_bytes : options.max_body_bytes;
  Hop hop{*url, request.method, request.body ? &*request.body : nullptr, true};
  for (long redirects = 0;; ++redirects) {
    Result<Slist> header_list = header_lines(request.headers, options, hop);
    if (!header_list) return no_reply(std::move(header_list.error()));

    // Rounded down, so that a request with no time left claims no millisecond it did not wait.
    const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(since_start());
    const std::chrono::milliseconds left = options.timeout - elapsed;
    // Nothing left means no further hop (a time-out of 0 would mean none at all to libcurl); the text is libcurl's
    // own for a request that runs out of time.
    if (left.count() <= 0) {
      return no_reply(fmt::format("Operation timed out after {} milliseconds with 0 bytes received", elapsed.count()));
    }

    Transfer transfer;
    transfer.follows_redirects = options.max_redirects > 0;
    transfer.max_body = max_body;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_reset(easy);  // keeps the live connections and the share
    OptionSetter set(easy);
    set(CURLOPT_URL, hop.url.c_str());
    restrict_protocols(set);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Redirects are followed below, hop by hop, so that the origin-bound headers can be left off.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    set(CURLOPT_HTTPHEADER, header_list->get());
    // Trust is set up by hand in Shared::setup_ssl_context: no CA file of libcurl's own, no cached store.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &Shared::setup_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(shared_.get()));
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_HEADERFUNCTION, &collect_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    if (hop.method == Method::Post) {
      const std::string& data = hop.body ? hop.body->data : std::string();
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      set(CURLOPT_COPYPOSTFIELDS, data.c_str());
    }
    if (!set.error().empty()) return no_reply(set.error());

    Response& response = transfer.response;
    CURLcode rc = curl_easy_perform(easy);
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.url = effective;
    if (rc != CURLE_OK) {
      Failure failure;
      if (transfer.over_bound) {
        failure.text = "ответ больше " + size_text(*transfer.max_body);
      } else if (transfer.out_of_memory) {
        failure.text = OUT_OF_MEMORY_TEXT;
      } else {
        std::string text = error[0] ? error : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT) text = with_request_time(std::move(text), since_start());
        failure.text = peer_excerpt(text);
      }
      if (transfer.head_done) {
        response.status = transfer.status;
        response.body.clear();
        response.body.shrink_to_fit();
        failure.head = std::move(response);
      }
      return std::unexpected(std::move(failure));
    }
    long status = 0;
    if (CURLcode info = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status); info != CURLE_OK) {
      return no_reply(fmt::format("libcurl не сообщил код ответа: {}", curl_easy_strerror(info)));
    }
    response.status = static_cast<int>(status);

    // libcurl makes the address of the Location once the reply is over. Without one (it could not copy the text),
    // the redirect is the answer, though without its page.
    char* target = nullptr;
    const bool redirect = transfer.redirect && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
                          target;
    if (!redirect) return std::move(response);
    // libcurl's own words for the same case, as when it followed redirects itself.
    if (redirects >= options.max_redirects) {
      return no_reply(fmt::format("Maximum ({}) redirects followed", options.max_redirects));
    }
    hop.url = target;
    if (!first_origin || origin_of(hop.url) != first_origin) hop.origin_headers = false;
    if (redirect_drops_body(response.status, hop.method)) {
      hop.method = Method::Get;
      hop.body = nullptr;
    }
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_line(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string form_urlencode(const Pairs& fields) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += static_cast<char>(c);
      else if (c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
      else if (c == ' ') out += '+';
      else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace platform::http
