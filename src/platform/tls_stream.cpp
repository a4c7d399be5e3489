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
#include "platform/openssl_error.h"
#include "platform/unique_fd.h"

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
    if (index == -1) return fail(fmt::format("не удалось получить номер типа BIO: {}", take_openssl_errors()));
    std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> m(
        BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "ledger socket"), BIO_meth_free);
    if (!m) return fail(fmt::format("не удалось создать тип BIO: {}", take_openssl_errors()));
    if (BIO_meth_set_write(m.get(), socket_write) != 1 || BIO_meth_set_read(m.get(), socket_read) != 1 ||
        BIO_meth_set_ctrl(m.get(), socket_ctrl) != 1 || BIO_meth_set_create(m.get(), socket_create) != 1) {
      return fail(fmt::format("не удалось задать функции типа BIO: {}", take_openssl_errors()));
    }
    return m.release();
  }();
  return method;
}

// Why an SSL call failed, in the words of whichever layer saw it first.
std::string failure_text(SSL* ssl, int ret, const SocketIo& io) {
  int kind = SSL_get_error(ssl, ret);
  std::string queued = take_openssl_errors("");
  if (kind == SSL_ERROR_SYSCALL && io.last_errno != 0) return os_error_text(io.last_errno);
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("{}: {}", queued.empty() ? "сертификат сервера не прошёл проверку" : queued,
                       X509_verify_cert_error_string(verify));
  }
  if (!queued.empty()) return queued;
  if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) return "соединение оборвалось";
  return fmt::format("ошибка SSL {}", kind);
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// A connected TCP socket, or the system's text of why not.
Result<UniqueFd> dial(std::string_view host, uint16_t port) {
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
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    int r;
    do {
      r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return fd;
    last_error = errno;
  }
  return fail(os_error_text(last_error));
}

bool is_ip_literal(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

// Members go in reverse order: the session (with its BIO) before its context, the socket last.
struct TlsStream::State {
  UniqueFd socket;
  SocketIo io;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
  bool broken = false;  // a read or write failed: no close notification is attempted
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
  state->socket = std::move(*fd);
  state->io.fd = state->socket.get();

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
  if (::setsockopt(state->io.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error_text(errno));

  ERR_clear_error();
  const std::string host_z(host);
  state->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!state->ctx) return fail(fmt::format("TLS: {}", take_openssl_errors()));
  SSL_CTX* ctx = state->ctx.get();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // An end of stream without close_notify is an end of stream: IMAP servers often hang up right after BYE, and
  // every reply carries its own length or terminator.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail(fmt::format("TLS: {}", take_openssl_errors()));
  state->ssl.reset(SSL_new(ctx));
  if (!state->ssl) return fail(fmt::format("TLS: {}", take_openssl_errors()));
  SSL* ssl = state->ssl.get();
  Result<const BIO_METHOD*> method = socket_method();
  if (!method) return fail(fmt::format("TLS: {}", method.error()));
  BIO* bio = BIO_new(*method);
  if (!bio) return fail(fmt::format("TLS: {}", take_openssl_errors()));
  BIO_set_data(bio, &state->io);
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here

  // The certificate must name what was dialled: an IP address against its IP entries, a name against its DNS
  // entries. Only a name goes out as SNI.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool params_ok;
  if (is_ip_literal(host_z)) {
    params_ok = X509_VERIFY_PARAM_set1_ip_asc(param, host_z.c_str()) == 1;
  } else {
    params_ok = X509_VERIFY_PARAM_set1_host(param, host_z.c_str(), host_z.size()) == 1 &&
                SSL_set_tlsext_host_name(ssl, host_z.c_str()) == 1;
  }
  if (!params_ok) return fail(fmt::format("TLS: {}", take_openssl_errors()));

  int ret = SSL_connect(ssl);
  if (ret != 1) {
    std::string why = failure_text(ssl, ret, state->io);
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
  int n = SSL_read(state_->ssl.get(), into.data(), want);
  if (n > 0) return static_cast<size_t>(n);
  if (SSL_get_error(state_->ssl.get(), n) == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return size_t{0};
  }
  std::string why = failure_text(state_->ssl.get(), n, state_->io);
  state_->broken = true;
  return fail(std::move(why));
}

Result<void> TlsStream::write_all(std::string_view data) {
  if (!state_ || state_->broken) return fail("соединение закрыто");
  while (!data.empty()) {
    const int chunk = data.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(data.size());
    state_->io.last_errno = 0;
    int n = SSL_write(state_->ssl.get(), data.data(), chunk);
    if (n <= 0) {
      std::string why = failure_text(state_->ssl.get(), n, state_->io);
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
    SSL_shutdown(state_->ssl.get());  // sends close_notify; the peer's answer is not awaited
    ERR_clear_error();
  }
  state_.reset();
}

}  // namespace platform
