#include "platform/tls_stream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>

#include "platform/files.h"

namespace platform {

namespace {

// The socket under the TLS session. Our own BIO instead of OpenSSL's socket BIO, for two reasons: writes use
// MSG_NOSIGNAL, so a peer that hangs up cannot kill the process with SIGPIPE; and the errno of a failed read or
// write is kept, so that a receive time-out can be told apart from other failures.
struct SocketIo {
  int fd = -1;
  int last_errno = 0;
  bool eof = false;
};

int socket_write(BIO* bio, const char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  for (;;) {
    ssize_t n = ::send(io->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    io->last_errno = errno;
    return -1;
  }
}

int socket_read(BIO* bio, char* data, int len) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  for (;;) {
    ssize_t n = ::recv(io->fd, data, static_cast<size_t>(len), 0);
    if (n == 0) io->eof = true;
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO a quiet peer shows as EAGAIN; the socket is blocking, so this is always the time-out.
    io->last_errno = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    return -1;
  }
}

long socket_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // lets OpenSSL tell the peer's end of stream from a failed read
      return static_cast<SocketIo*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int socket_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method table of that BIO, made once per process; the error names the OpenSSL call that failed.
Result<const BIO_METHOD*> socket_method() {
  static const Result<const BIO_METHOD*> method = []() -> Result<const BIO_METHOD*> {
    const int index = BIO_get_new_index();
    if (index == -1) return fail("BIO_get_new_index failed");
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "ledger socket");
    if (!m) return fail("BIO_meth_new failed");
    if (BIO_meth_set_write(m, socket_write) != 1 || BIO_meth_set_read(m, socket_read) != 1 ||
        BIO_meth_set_ctrl(m, socket_ctrl) != 1 || BIO_meth_set_create(m, socket_create) != 1) {
      BIO_meth_free(m);
      return fail("BIO_meth_set failed");
    }
    return m;
  }();
  return method;
}

// The first error OpenSSL queued on this thread, as its reason text; the queue is emptied.
std::string take_openssl_error() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

// Why an SSL call failed, in the words of whichever layer saw it first.
std::string failure_text(SSL* ssl, int ret, const SocketIo& io) {
  int kind = SSL_get_error(ssl, ret);
  std::string queued = take_openssl_error();
  if (kind == SSL_ERROR_SYSCALL && io.last_errno != 0) return os_error_text(io.last_errno);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("{}: {}", queued.empty() ? "certificate verify failed" : queued,
                       X509_verify_cert_error_string(verify));
  }
  if (!queued.empty()) return queued;
  if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) return "unexpected eof while reading";
  return fmt::format("SSL error {}", kind);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// A connected TCP socket, or the system's text of why not.
Result<int> dial(std::string_view host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const std::string host_z(host);
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host_z.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  int last_error = EADDRNOTAVAIL;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return fd;
    last_error = errno;
    ::close(fd);
  }
  return fail(os_error_text(last_error));
}

bool is_ip_literal(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

struct TlsStream::State {
  SocketIo io;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool broken = false;  // a read or write failed: no close notification is attempted

  ~State() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (ctx) SSL_CTX_free(ctx);
    if (io.fd >= 0) ::close(io.fd);
  }
};

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
TlsStream::~TlsStream() { close(); }

Result<TlsStream> TlsStream::connect(std::string_view host, uint16_t port,
                                     std::chrono::milliseconds receive_timeout) {
  auto state = std::make_unique<State>();
  auto fd = dial(host, port);
  if (!fd) return fail(fmt::format("нет соединения с {}:{}: {}", host, port, fd.error()));
  state->io.fd = *fd;

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
  if (::setsockopt(state->io.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error_text(errno));

  ERR_clear_error();
  const std::string host_z(host);
  state->ctx = SSL_CTX_new(TLS_client_method());
  if (!state->ctx) return fail(fmt::format("TLS: {}", take_openssl_error()));
  SSL_CTX_set_verify(state->ctx, SSL_VERIFY_PEER, nullptr);
  // An end of stream without close_notify is an end of stream: IMAP servers often hang up right after BYE, and
  // every reply carries its own length or terminator.
  SSL_CTX_set_options(state->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(state->ctx) != 1) {
    return fail(fmt::format("TLS: {}", take_openssl_error()));
  }
  state->ssl = SSL_new(state->ctx);
  if (!state->ssl) return fail(fmt::format("TLS: {}", take_openssl_error()));
  Result<const BIO_METHOD*> method = socket_method();
  if (!method) return fail(fmt::format("TLS: {}", method.error()));
  BIO* bio = BIO_new(*method);
  if (!bio) return fail(fmt::format("TLS: {}", take_openssl_error()));
  BIO_set_data(bio, &state->io);
  SSL_set_bio(state->ssl, bio, bio);

  // The certificate must name what was dialled: an IP address against its IP entries, a name against its DNS
  // entries. Only a name goes out as SNI.
  X509_VERIFY_PARAM* param = SSL_get0_param(state->ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool params_ok;
  if (is_ip_literal(host_z)) {
    params_ok = X509_VERIFY_PARAM_set1_ip_asc(param, host_z.c_str()) == 1;
  } else {
    params_ok = X509_VERIFY_PARAM_set1_host(param, host_z.c_str(), host_z.size()) == 1 &&
                SSL_set_tlsext_host_name(state->ssl, host_z.c_str()) == 1;
  }
  if (!params_ok) return fail(fmt::format("TLS: {}", take_openssl_error()));

  int ret = SSL_connect(state->ssl);
  if (ret != 1) {
    std::string why = failure_text(state->ssl, ret, state->io);
    state->broken = true;
    return fail(fmt::format("TLS-соединение с {}: {}", host, why));
  }
  return TlsStream(std::move(state));
}

Result<size_t> TlsStream::read_some(std::span<char> into) {
  if (!state_ || state_->broken) return fail("соединение закрыто");
  if (into.empty()) return size_t{0};
  const int want = into.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(into.size());
  state_->io.last_errno = 0;
  int n = SSL_read(state_->ssl, into.data(), want);
  if (n > 0) return static_cast<size_t>(n);
  if (SSL_get_error(state_->ssl, n) == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return size_t{0};
  }
  std::string why = failure_text(state_->ssl, n, state_->io);
  state_->broken = true;
  return fail(std::move(why));
}

Result<void> TlsStream::write_all(std::string_view data) {
  if (!state_ || state_->broken) return fail("соединение закрыто");
  while (!data.empty()) {
    const int chunk = data.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(data.size());
    state_->io.last_errno = 0;
    int n = SSL_write(state_->ssl, data.data(), chunk);
    if (n <= 0) {
      std::string why = failure_text(state_->ssl, n, state_->io);
      state_->broken = true;
      return fail(std::move(why));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void TlsStream::close() {
  if (!state_) return;
  if (!state_->broken && state_->ssl) {
    SSL_shutdown(state_->ssl);  // sends close_notify; the peer's answer is not awaited
    ERR_clear_error();
  }
  state_.reset();
}

}  // namespace platform
