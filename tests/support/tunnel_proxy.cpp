/*
 * Runs a loopback CONNECT proxy: an acceptor thread starts one thread per connection, which reads
 * the request head, records the target, connects to the fixed upstream port and copies bytes both
 * ways. Closing the stop pipe's write end makes every poll on its read end return, which is how
 * the destructor ends all threads before joining them; the mutex guards the thread list and the
 * targets.
 */
#include "support/tunnel_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace test_support {

namespace {

// A head reaching this many bytes ends the read loop, and the request line is then taken from what
// was read.
constexpr size_t HEADER_LIMIT = 8192;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the send fails instead and
    // this returns false.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies bytes both ways until either side closes, or the stop pipe becomes readable.
void pump(int a, int b, int stop) {
  pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data sockets, so a pending stop ends the tunnel even while traffic keeps
    // flowing.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // n == 0 means that side closed; the tunnel ends as soon as either direction ends, with no
      // half-close of the other.
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

TunnelProxy::TunnelProxy(int target_port) : target_port_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back into address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("tunnel proxy: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TunnelProxy::~TunnelProxy() {
  ::close(stop_pipe_[1]);  // wakes every poll on the stop pipe
  acceptor_.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard lock(mutex_);
    // Joined outside the lock because each tunnel thread takes the same mutex to record its
    // target; the acceptor was joined first, so no thread is added after the swap.
    tunnels.swap(tunnels_);
  }
  for (std::thread& t : tunnels) t.join();
  ::close(stop_pipe_[0]);
  ::close(listener_);
}

std::string TunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TunnelProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void TunnelProxy::accept_loop() {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, client] { tunnel(client); });
  }
}

void TunnelProxy::tunnel(int client) {
  // The request head: "CONNECT host:port HTTP/1.1", header lines, an empty line.
  std::string head;
  char c;
  while (head.size() < HEADER_LIMIT && !head.ends_with("\r\n\r\n")) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // One byte per recv, so nothing past the empty line is consumed; any byte after the head
    // belongs to the tunnel.
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0 || ::recv(client, &c, 1, 0) != 1) {
      ::close(client);
      return;
    }
    head.push_back(c);
  }
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  if (!line.starts_with("CONNECT ")) {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  // E.g. "CONNECT api.example:443 HTTP/1.1" records "api.example:443"; the host is never resolved,
  // since the upstream is always target_port_ on loopback.
  const std::string_view target = line.substr(8, line.find(' ', 8) - 8);
  {
    std::lock_guard lock(mutex_);
    targets_.emplace_back(target);
  }

  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(target_port_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) pump(client, upstream, stop_pipe_[0]);
  ::close(upstream);
  ::close(client);
}

}  // namespace test_support
