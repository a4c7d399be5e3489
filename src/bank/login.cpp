/*
 * Runs the browser half of the bank login: it builds an authorize address with a fresh state, gets
 * the code back either from a one-shot loopback listener or from an address the user pastes, and
 * trades the code for tokens. direct_login_worker drives the listener route by sending OpenUrl,
 * then calling wait_for_code, which runs redirect_listener on its own job thread and polls its
 * channel until a result arrives, a stop fires or the deadline passes. A ListenerStop is shared by
 * the listener, the waiter and the starter: the listener enters it before binding and leaves it
 * after its sockets close, so a finished stop() means the port is free. Both routes accept a code
 * only through query_param and state_matches.
 */
#include "bank/login.h"

#include <fmt/format.h>

#include <limits>

#include "platform/ascii.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/url.h"
#include "platform/uuid.h"
#include "bank/client.h"

namespace sber {

namespace {

// The listener sends the first text and the paste route returns the second, so the user sees which
// address carried the wrong state.
constexpr std::string_view kListenerStateError = "в redirect неверный параметр state — начните вход заново";
constexpr std::string_view kPastedStateError = "в адресе неверный параметр state — начните вход заново";
// The timeout text gives REDIRECT_WAIT in whole minutes through duration_cast, which truncates;
// this assert keeps that count exact, e.g. 300 s is reported as 5.
static_assert(REDIRECT_WAIT % std::chrono::minutes(1) == std::chrono::seconds(0), "the wait is told in minutes");

// The request target of an HTTP request: the second blank-separated word of its first line, "/" when none.
std::string request_target(std::string_view raw) {
  // Only the first line of the raw bytes is scanned; bytes after the first '\n' are never looked
  // at.
  std::string text = platform::from_utf8_lossy(raw);
  std::string_view line = text;
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A '\r' inside the line also separates words; '\n' cannot occur here because the line was
  // already cut at it.
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  int word = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // For "GET /cb?code=a&state=s HTTP/1.1" word 1 is "GET" and word 2, "/cb?code=a&state=s", is
    // returned; an empty or one-word line falls through to "/", which has no query, so the
    // listener reports that code is missing.
    if (++word == 2) return std::string(line.substr(start, i - start));
  }
  return "/";
}

// A code is accepted only together with the state of the address this login opened.
bool state_matches(const std::optional<std::string>& got, std::string_view expected) {
  // An empty expected state never matches, so while no authorize address is open every code is
  // refused; a missing state parameter is refused too.
  return !expected.empty() && got && *got == expected;
}

}  // namespace

const std::string_view REDIRECT_PAGE =
    "<html><body style='font-family:sans-serif'><h3>Авторизация завершена</h3><p>Можно вернуться в приложение "
    "ledger-hauler и закрыть эту вкладку.</p></body></html>";

// Content-Length is the byte size of the UTF-8 page, not its count of letters; "Connection: close"
// matches the listener dropping the socket after this one reply.
std::string redirect_reply() {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      REDIRECT_PAGE.size(), REDIRECT_PAGE);
}

uint16_t redirect_port(std::string_view redirect_uri) {
  std::string_view rest = redirect_uri;
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // Text that is not a decimal number, or one above the uint16_t maximum, gives no value and so
  // the default port.
  const std::optional<uint64_t> port = platform::parse_decimal(rest, std::numeric_limits<uint16_t>::max());
  return port ? static_cast<uint16_t>(*port) : DEFAULT_REDIRECT_PORT;
}

std::optional<std::string> query_param(std::string_view address, std::string_view key) {
  size_t q = address.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = address.substr(q + 1);
  // Only the first query counts: in "/cb?code=a?x=1" the query is "code=a", so x is never found.
  if (size_t next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Pieces without '=' and pieces with other keys are skipped; the first match wins, so
    // "code=a&code=b" gives "a". A key with an empty value yields an empty string, which the
    // callers treat like an absent code.
    if (size_t eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      std::string_view written = piece.substr(eq + 1);
      std::string decoded = platform::percent_decode(written);
      // Undecoded text is returned in place of bytes that are not valid UTF-8, so the result is
      // always valid UTF-8 or the text as written.
      if (!platform::is_valid_utf8(decoded)) return std::string(written);
      return decoded;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Cancelling first wakes a listener blocked in accept or read and makes any later enter() fail;
// the wait then lasts until leave() clears listening_. When no listener ever entered, listening_
// is false and this returns at once.
void ListenerStop::stop() {
  cancel_.cancel();
  std::unique_lock lock(mutex_);
  left_.wait(lock, [&] { return !listening_; });
}

bool ListenerStop::enter() {
  // The cancelled check and setting listening_ happen under the mutex that stop() waits on, so a
  // listener either sees the cancel and never binds, or is counted as listening and waited for.
  std::lock_guard lock(mutex_);
  if (cancel_.cancelled()) return false;
  listening_ = true;
  return true;
}

void ListenerStop::leave() {
  {
    std::lock_guard lock(mutex_);
    listening_ = false;
  }
  // notify_all, because more than one party may be waiting in stop() at once, e.g. wait_for_code
  // and a ListenerHold.
  left_.notify_all();
}

namespace {

// Holds the listener's place in its stop for as long as it may hold a socket.
class Listening {
 public:
  // enter() runs in the constructor and leave() only in the destructor and only when enter
  // succeeded, so a refused listener never clears the flag.
  explicit Listening(ListenerStop& stop) : stop_(stop), entered_(stop.enter()) {}
  ~Listening() {
    if (entered_) stop_.leave();
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  bool entered() const { return entered_; }

 private:
  ListenerStop& stop_;
  bool entered_;
};

}  // namespace

void redirect_listener(uint16_t port, std::string expected_state, platform::Sender<Result<std::string>> result,
                       std::shared_ptr<ListenerStop> stop, ConnectionTaken taken) {
  // Declared before the sockets, so that it is left only after they are closed.
  const Listening listening(*stop);
  if (!listening.entered()) return;  // stopped before it began
  // Bound to the loopback address only, so the redirect must come from this machine.
  auto listener = platform::TcpListener::bind("127.0.0.1", port);
  if (!listener) {
    result.send(fail(fmt::format(
        "не удалось слушать порт {} ({}). Порт должен совпадать с redirect_uri и быть свободным.", port,
        listener.error())));
    return;
  }
  // An error ends the job with a message; an empty value means the canceller fired, which the next
  // check handles silently.
  auto accepted = listener->accept(stop->canceller());
  if (!accepted) {
    result.send(fail(fmt::format("не удалось принять соединение: {}", accepted.error())));
    return;
  }
  if (!*accepted) return;  // stopped at the deadline: nothing to say
  // One request only: the port is free again as soon as the first connection is taken.
  listener->close();
  platform::TcpStream conn = std::move(**accepted);
  // Called after the listening socket is closed and before the read, so a test can connect, wait
  // for this, and know the port is already free.
  if (taken) taken();

  // One read of at most REDIRECT_READ_LIMIT bytes. A read error is not reported on its own: the
  // target then comes from an empty text, is "/", and the job ends with the missing-code error.
  auto read = conn.read_once(REDIRECT_READ_LIMIT, stop->canceller());
  if (read && !*read) return;  // stopped at the deadline while the browser kept silent
  std::string target = request_target(read ? **read : std::string());
  (void)conn.write_all(redirect_reply());

  // An error parameter wins even when a code is present too; its text comes from the peer and goes
  // through peer_excerpt before it is shown.
  if (auto error = query_param(target, "error")) {
    result.send(fail(fmt::format("банк вернул ошибку: {}", platform::peer_excerpt(*error))));
  } else if (auto code = query_param(target, "code"); code && !code->empty()) {
    if (state_matches(query_param(target, "state"), expected_state)) result.send(std::move(*code));
    else result.send(fail(std::string(kListenerStateError)));
  } else {
    result.send(fail("в redirect не было параметра code"));
  }
}

Result<std::string> wait_for_code(uint16_t port, const std::string& expected_state, ConnectionTaken taken,
                                  std::shared_ptr<ListenerStop> stop) {
  // Without a stop from the caller a private one is made, so the deadline can still end the
  // listener and free the port.
  if (!stop) stop = std::make_shared<ListenerStop>();
  auto rx = platform::start_job<Result<std::string>>(
      [port, expected_state, stop, taken = std::move(taken)](platform::Sender<Result<std::string>> tx) mutable {
        redirect_listener(port, std::move(expected_state), std::move(tx), std::move(stop), std::move(taken));
      });
  const auto deadline = platform::now() + REDIRECT_WAIT;
  for (;;) {
    std::optional<Result<std::string>> outcome;
    // try_recv first takes a result that is already queued without waiting; recv_timeout runs only
    // when nothing was there.
    if (rx.try_recv(outcome) == platform::RecvStatus::Closed) {
      // The listener ended without a word (it can only have failed badly): wait out the deadline as for silence.
      platform::sleep_for(REDIRECT_POLL);
    } else if (!outcome) {
      // Blocks at most REDIRECT_POLL, so the stop and deadline checks below run about four times a
      // second.
      outcome = rx.recv_timeout(REDIRECT_POLL);
    }
    if (outcome) return std::move(*outcome);
    // Whoever started the login has let go of it: nobody waits for the code any more.
    if (stop->stopped()) {
      // Called even though stopped() is already true: it waits until the listener has left, so the
      // port is free when this returns.
      stop->stop();
      return fail("вход прерван");
    }
    if (platform::now() > deadline) {
      // Returns once the listener has closed its sockets: the port is free for the next login.
      stop->stop();
      return fail(fmt::format("тайм-аут ожидания авторизации ({} мин). Повторите попытку.",
                                        std::chrono::duration_cast<std::chrono::minutes>(REDIRECT_WAIT).count()));
    }
  }
}

Result<std::string> code_from_redirect_address(std::string_view pasted, std::string_view expected_state) {
  std::string_view text = platform::trim(pasted);
  if (text.empty()) return fail("вставьте адрес из браузера");
  if (auto error = query_param(text, "error")) {
    return fail(fmt::format("банк вернул ошибку: {} {}", platform::peer_excerpt(*error),
                            platform::peer_excerpt(query_param(text, "error_description").value_or(""))));
  }
  if (auto code = query_param(text, "code"); code && !code->empty()) {
    if (state_matches(query_param(text, "state"), expected_state)) return std::move(*code);
    return fail(std::string(kPastedStateError));
  }
  return fail("в адресе нет параметра code");
}

AuthorizeAddress SberClient::authorize_address() const {
  // A new nonce and state for each address; only the state is returned, for the later check, while
  // the nonce travels only in the URL.
  const std::string nonce = platform::random_uuid_v4();
  std::string state = platform::random_uuid_v4();
  // client_id, scope and redirect_uri are percent-encoded; the two uuids are inserted as they are.
  std::string url = fmt::format(
      "{}{}?prompt=login&response_type=code&client_id={}&scope={}&redirect_uri={}&nonce={}&state={}", auth_url,
      authorize_path, platform::percent_encode(client_id), platform::percent_encode(scope),
      platform::percent_encode(redirect_uri), nonce, state);
  return AuthorizeAddress{std::move(url), std::move(state)};
}

Result<Resp> SberClient::exchange_code(const std::string& code) const {
  return platform::guard_memory([&]() -> Result<Resp> {
    std::string_view base = api_base;
    while (base.ends_with('/')) base.remove_suffix(1);
    const platform::http::Pairs form{{"grant_type", "authorization_code"}, {"code", code},
                                     {"redirect_uri", redirect_uri},       {"scope", scope},
                                     {"client_id", client_id},             {"client_secret", client_secret}};
    auto reply = http.post(fmt::format("{}/ic/sso/api/v2/oauth/token", base), {}, platform::http::Body::form(form));
    if (!reply) return fail(fmt::format("HTTP /oauth/token: {}", reply.error()));
    // A reply that is not 2xx becomes an error through bank_status_error, before any attempt to
    // read tokens from it.
    if (!reply->is_success()) return fail(bank_status_error("/oauth/token", *reply));
    auto tokens = Resp::deserialize(reply->text());
    if (!tokens) return fail(fmt::format("ответ токенов: {}", tokens.error()));
    return tokens;
  });
}

JobReceiver start_direct_login(SberClient client, std::shared_ptr<ListenerStop> stop) {
  // The client is moved into the job, so the thread works on its own copy and the receiver is
  // returned at once.
  return platform::start_job<JobMsg>([client = std::move(client), stop = std::move(stop)](JobSender job) mutable {
    direct_login_worker(std::move(client), std::move(job), std::move(stop));
  });
}

void direct_login_worker(SberClient client, JobSender job, std::shared_ptr<ListenerStop> stop) {
  AuthorizeAddress address = client.authorize_address();
  // The state is copied, not moved, because wait_for_code needs it next to check the redirect.
  job.send(JobMsg::OpenUrl{std::move(address.url), address.state});
  // The port comes from the client's redirect_uri, so the listener waits where the bank sends the
  // browser.
  auto code = wait_for_code(redirect_port(client.redirect_uri), address.state, {}, std::move(stop));
  if (!code) {
    job.send(JobMsg::Failed{code.error()});
    return;
  }
  job.send(JobMsg::Progress{"обмен кода на токены..."});
  auto tokens = client.exchange_code(*code);
  if (!tokens) {
    job.send(JobMsg::Failed{fmt::format("обмен кода не удался: {}", tokens.error())});
    return;
  }
  job.send(JobMsg::AuthOk{std::move(*tokens)});
}

}  // namespace sber
