#pragma once
// Browser login to the bank's business API: OAuth 2.0 authorization code in the system browser, with a one-shot
// loopback redirect listener or a redirect address the user pastes. Both routes accept a code only together with
// the state of the authorize address that was opened.
//
// The listener speaks plain HTTP on 127.0.0.1. When the redirect address registered at the bank is an https
// address, the browser's redirect reaches the listener as a TLS handshake and the listener reports that the code
// is missing; the login is then completed by pasting the address the browser shows.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channel.h"
#include "platform/result.h"
#include "platform/tcp.h"
#include "bank/client.h"
#include "bank/jobs.h"

namespace sber {

inline constexpr uint16_t DEFAULT_REDIRECT_PORT = 28016;
inline constexpr std::chrono::seconds REDIRECT_WAIT{300};
inline constexpr std::chrono::milliseconds REDIRECT_POLL{250};
inline constexpr size_t REDIRECT_READ_LIMIT = 8192;

// The page the browser gets from the listener, whatever it asked.
extern const std::string_view REDIRECT_PAGE;
std::string redirect_reply();

// The port of a redirect address: the text after its last ':', cut at the first '/', as a decimal number with an
// optional '+'; 28016 when that is empty, anything else, or above 65535.
uint16_t redirect_port(std::string_view redirect_uri);

// The percent-decoded value of `key` in the query of `address` (the text after the first '?' up to the next '?').
// A value whose decoded bytes are not valid UTF-8 is returned as written.
std::optional<std::string> query_param(std::string_view address, std::string_view key);

// Called on the listener's thread as soon as it has taken its one connection, before it reads the request; lets
// a caller that plays the browser know where the listener stands. The program passes none.
using ConnectionTaken = std::function<void()>;

// Ends a redirect listener from another thread. Shared by the listener, the login that waits for it and whoever
// started the login. Thread-safe.
class ListenerStop {
 public:
  // Wakes the listener (or keeps it from binding when it has not yet) and returns once it holds no socket any
  // more, so that its port is free for the next listener.
  void stop();
  bool stopped() const { return cancel_.cancelled(); }

  // The listener's side: `enter` before it binds (false once stopped: it must not bind), `leave` after its
  // sockets are closed.
  bool enter();
  void leave();
  const platform::Canceller& canceller() const { return cancel_; }

 private:
  platform::Canceller cancel_;
  std::mutex mutex_;
  std::condition_variable left_;
  bool listening_ = false;
};

// What the starter of a browser login keeps to end its listener: letting go of it (dropping it, or putting another
// one in its place) stops the listener and returns once the port is free. Empty for a login without a listener.
class ListenerHold {
 public:
  ListenerHold() = default;
  explicit ListenerHold(std::shared_ptr<ListenerStop> stop) : stop_(std::move(stop)) {}
  ListenerHold(ListenerHold&& other) noexcept = default;
  ListenerHold& operator=(ListenerHold&& other) noexcept {
    if (this != &other) {
      release();
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  ListenerHold(const ListenerHold&) = delete;
  ListenerHold& operator=(const ListenerHold&) = delete;
  ~ListenerHold() { release(); }

 private:
  void release() {
    if (stop_) stop_->stop();
    stop_.reset();
  }
  std::shared_ptr<ListenerStop> stop_;
};

// Body of the listener thread: binds 127.0.0.1:<port>, answers one request with the fixed page and sends exactly
// one result (the code or an error text) — unless `stop` fires first, then it sends nothing. Its sockets are
// closed when it returns.
void redirect_listener(uint16_t port, std::string expected_state, platform::Sender<Result<std::string>> result,
                       std::shared_ptr<ListenerStop> stop, ConnectionTaken taken = {});

// Starts the listener and waits up to 300 seconds for its result; at the deadline the listener is stopped and the
// port is free again when this returns. A `stop` that fires (from the login's starter) ends the wait at once with
// the error "вход прерван"; without one the wait makes its own.
Result<std::string> wait_for_code(uint16_t port, const std::string& expected_state, ConnectionTaken taken = {},
                                  std::shared_ptr<ListenerStop> stop = {});

// Starts a browser login on a detached thread with its own copy of the client and returns the receiving end of
// its messages at once: OpenUrl with the authorize address and its state, then progress, then AuthOk or Failed.
// `stop`, when given, ends the login's listener from outside (see ListenerHold).
JobReceiver start_direct_login(SberClient client, std::shared_ptr<ListenerStop> stop = {});

// The login thread body: authorize address, the wait for the browser's redirect on the loopback listener (the code
// is taken only with the state of that address), the code exchange.
void direct_login_worker(SberClient client, JobSender job, std::shared_ptr<ListenerStop> stop = {});

// Takes the code out of an address pasted from the browser. `expected_state` is the state of the authorize address
// this login opened (empty when none is open); a code is accepted only when the pasted address carries it. No I/O.
Result<std::string> code_from_redirect_address(std::string_view pasted, std::string_view expected_state);

}  // namespace sber
