#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace platform {

namespace {

enum class Ready { Fd, Cancelled, Error };

// Waits until `fd` is readable or the canceller fires; cancellation wins when both are ready.
Ready wait_readable(int fd, const Canceller& cancel) {
  for (;;) {
    if (cancel.cancelled()) return Ready::Cancelled;
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.wait_fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Error;
    }
    if (cancel.cancelled() || (fds[1].revents & POLLIN)) return Ready::Cancelled;
    if (fds[0].revents) return Ready::Fd;
  }
}

}  // namespace

Canceller::Canceller() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Canceller::~Canceller() {
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void Canceller::cancel() {
  if (cancelled_.exchange(true)) return;
  if (pipe_[1] >= 0) {
    char one = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &one, 1);
  }
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::optional<std::string>> TcpStream::read_once(size_t max, const Canceller& cancel) {
  switch (wait_readable(fd_, cancel)) {
    case Ready::Cancelled: return std::optional<std::string>();
    case Ready::Error: return fail(os_error_text(errno));
    case Ready::Fd: break;
  }
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    buf.resize(static_cast<size_t>(n));
    return std::optional<std::string>(std::move(buf));
  }
}

Result<void> TcpStream::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<TcpListener> TcpListener::bind(const std::string& ipv4, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return fail(os_error_text(EINVAL));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error_text(errno));
  TcpListener listener(fd);
  // SO_REUSEADDR lets a new listener take the port while connections of an earlier one linger in TIME_WAIT; it
  // does not let two listeners share a port on Linux.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error_text(errno));
  if (::listen(fd, 16) != 0) return fail(os_error_text(errno));
  return listener;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

uint16_t TcpListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Result<std::optional<TcpStream>> TcpListener::accept(const Canceller& cancel) {
  for (;;) {
    switch (wait_readable(fd_, cancel)) {
      case Ready::Cancelled: return std::optional<TcpStream>();
      case Ready::Error: return fail(os_error_text(errno));
      case Ready::Fd: break;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
    // A connection that was reset before we took it is no failure of the listener: wait for the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail(os_error_text(errno));
  }
}

void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
