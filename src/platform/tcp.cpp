/*
 * Blocking TCP where every wait polls the socket together with the read end of a Canceller's pipe,
 * so cancel() from another thread wakes any waiter. read_once and accept give an empty optional
 * when cancelled and the system's error text on failure; write_all loops until every byte is sent.
 */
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
    // A timeout of -1 waits for ever, so only the pipe can end a wait that no peer ends.
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.wait_fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Error;
    }
    if (cancel.cancelled() || (fds[1].revents & POLLIN)) return Ready::Cancelled;
    // Any event on the socket, POLLHUP or POLLERR included, counts as ready; the recv or accept
    // that follows reports the outcome.
    if (fds[0].revents) return Ready::Fd;
  }
}

}  // namespace

Canceller::Canceller() {
  int ends[2];
  // When pipe2 fails both ends stay unset and cancel() only sets the flag, which is checked before
  // each poll.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_end_.reset(ends[0]);
  write_end_.reset(ends[1]);
}

void Canceller::cancel() {
  // exchange lets only the first call write the byte; nothing here reads it back, so the read end
  // stays readable for every later wait.
  if (cancelled_.exchange(true)) return;
  if (write_end_) {
    char one = 1;
    [[maybe_unused]] ssize_t n = ::write(write_end_.get(), &one, 1);
  }
}

Result<std::optional<std::string>> TcpStream::read_once(size_t max, const Canceller& cancel) {
  switch (wait_readable(fd_.get(), cancel)) {
    case Ready::Cancelled: return std::optional<std::string>();
    case Ready::Error: return fail(os_error_text(errno));
    case Ready::Fd: break;
  }
  // The buffer is sized to max, then cut to what recv returned; zero bytes means the peer closed.
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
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
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a short send
    // drops just the sent bytes and loops.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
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
  // Nonblocking, so an accept4 after a wakeup whose connection is gone returns EAGAIN instead of
  // blocking.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  // SO_REUSEADDR lets a new listener take the port while connections of an earlier one linger in TIME_WAIT; it
  // does not let two listeners share a port on Linux.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error_text(errno));
  if (::listen(fd.get(), 16) != 0) return fail(os_error_text(errno));
  return TcpListener(std::move(fd));
}

uint16_t TcpListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Gives the port the system chose for port 0; 0 when getsockname fails.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Result<std::optional<TcpStream>> TcpListener::accept(const Canceller& cancel) {
  for (;;) {
    switch (wait_readable(fd_.get(), cancel)) {
      case Ready::Cancelled: return std::optional<TcpStream>();
      case Ready::Error: return fail(os_error_text(errno));
      case Ready::Fd: break;
    }
    UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) return std::optional<TcpStream>(TcpStream(std::move(fd)));
    // A connection that was reset before we took it is no failure of the listener: wait for the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail(os_error_text(errno));
  }
}

}  // namespace platform
