/*
 * One connection is served on a background thread, while the test thread starts, queries and stops
 * it through the shared Impl. The constructor sets up the TLS context, a loopback listening socket
 * and a wake pipe, and only then starts the thread. The thread waits for a client, does the
 * handshake, plays the script and adds each deviation as a line under the mutex. finish, stop and
 * the destructor join the thread before the result is read; the pipe and a shutdown of the client
 * socket cut its waits short.
 */
#include "support/scripted_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// Shows bytes in a failure message: printable ASCII as is, the rest escaped, long runs shortened.
std::string printable(std::string_view bytes) {
  std::string out;
  // At most 200 bytes are shown: a 300-byte run shows its first 200, then "…(300 bytes)".
  const size_t shown = std::min<size_t>(bytes.size(), 200);
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c >= 32 && c < 127) out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (shown < bytes.size()) out += "…(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

const TestCert& default_identity() {
  // Issued once per process on first use, and shared by every server built without an identity of
  // its own.
  static const TestCert identity = trusted_test_ca().issue_server({"localhost", "127.0.0.1"});
  return identity;
}

}  // namespace

struct ScriptedTlsServer::Impl {
  std::vector<ScriptStep> script;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  // Atomic because the destructor reads it on the test thread while the server thread sets and
  // clears it.
  std::atomic<int> client_fd{-1};
  uint16_t port = 0;
  std::thread thread;
  std::mutex mutex;
  std::string deviations;
  std::string server_name;

  void note(const std::string& text) {
    std::lock_guard lock(mutex);
    deviations += text + "\n";
  }

  void run();
  void play(SSL* ssl);
};

ScriptedTlsServer::ScriptedTlsServer(std::vector<ScriptStep> script)
    : ScriptedTlsServer(std::move(script), default_identity()) {}

ScriptedTlsServer::ScriptedTlsServer(std::vector<ScriptStep> script, const TestCert& identity)
    : impl_(std::make_unique<Impl>()) {
  // A client that hangs up while the script still writes must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->script = std::move(script);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate(impl_->ctx, identity.cert()) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->ctx, identity.key()) != 1) {
    throw std::runtime_error("scripted server: bad identity");
  }

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port left zero by the zeroed struct lets the kernel choose a free port, which getsockname
  // then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 4) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(impl_->wake) != 0) {
    throw std::runtime_error("scripted server: cannot listen");
  }
  impl_->port = ntohs(addr.sin_port);
  // The thread starts last because run uses the script, context, socket and pipe. The raw pointer
  // stays valid because every path that ends the object joins the thread first.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  if (impl_->thread.joinable()) {
    (void)!::write(impl_->wake[1], "x", 1);
    if (int fd = impl_->client_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    impl_->thread.join();
  }
  for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(impl_->ctx);
}

uint16_t ScriptedTlsServer::port() const { return impl_->port; }

std::string ScriptedTlsServer::server_name() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->server_name;
}

std::string ScriptedTlsServer::finish() {
  // Blocks until run returns: after the client hangs up, after a read times out, or after 30
  // seconds with no client.
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  return impl_->deviations;
}

std::string ScriptedTlsServer::stop() {
  if (impl_->thread.joinable()) {
    (void)!::write(impl_->wake[1], "x", 1);
    impl_->thread.join();
  }
  std::lock_guard lock(impl_->mutex);
  return impl_->deviations;
}

void ScriptedTlsServer::Impl::run() {
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
  // A time-out, a poll error, or a wake byte with no connection pending all count as no client;
  // when both are ready, the connection wins.
  if (::poll(fds, 2, 30'000) <= 0 || !(fds[0].revents & POLLIN)) {
    note("no client connected");
    return;
  }
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    note("accept failed");
    return;
  }
  // A client that stops talking must not hang the test for ever.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  client_fd = fd;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(mutex);
      server_name = name;
    }
    play(ssl);
  } else {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    note(std::string("TLS handshake failed: ") + buf);
  }
  ERR_clear_error();
  SSL_free(ssl);
  // Cleared before close, so the destructor never shuts down a descriptor number that is already
  // closed and possibly reused.
  client_fd = -1;
  ::close(fd);
}

void ScriptedTlsServer::Impl::play(SSL* ssl) {
  for (size_t i = 0; i < script.size(); ++i) {
    const ScriptStep& step = script[i];
    switch (step.kind) {
      case ScriptStep::Kind::Send: {
        std::string_view rest = step.bytes;
        while (!rest.empty()) {
          // SSL_write takes an int length, so the bytes go in pieces of at most 1 MiB: a 3 MiB
          // step needs at least three writes. A partial write removes only what was written.
          const int chunk = static_cast<int>(std::min<size_t>(rest.size(), 1 << 20));
          const int n = SSL_write(ssl, rest.data(), chunk);
          if (n <= 0) {
            note("step " + std::to_string(i) + ": the client went away while the server was sending");
            return;
          }
          rest.remove_prefix(static_cast<size_t>(n));
        }
        break;
      }
      case ScriptStep::Kind::Expect: {
        std::string got;
        got.resize(step.bytes.size());
        size_t have = 0;
        while (have < got.size()) {
          // Only the expected length is read, so bytes beyond it stay for the next step. End of
          // stream, an error or the read time-out stops early, and the shorter text then differs.
          const int n = SSL_read(ssl, got.data() + have, static_cast<int>(got.size() - have));
          if (n <= 0) break;
          have += static_cast<size_t>(n);
        }
        got.resize(have);
        if (got != step.bytes) {
          note("step " + std::to_string(i) + ": expected \"" + printable(step.bytes) + "\", the client sent \"" +
               printable(got) + "\"");
          return;
        }
        break;
      }
      case ScriptStep::Kind::Hangup:
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        return;
    }
  }
  // The script is over: the client must only hang up now.
  std::string extra;
  char buf[4096];
  for (;;) {
    // Reads until the client closes, an error occurs or the read times out, gathering whatever the
    // client still sent.
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    extra.append(buf, static_cast<size_t>(n));
  }
  if (!extra.empty()) note("after the script the client sent \"" + printable(extra) + "\"");
}

}  // namespace test_support
