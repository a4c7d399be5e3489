/*
 * Finds a free loopback port by binding port 0 and reading the port back. It also talks raw TCP to
 * a local listener: connect with retries, send everything, then read until the peer closes.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/tcp.h"

namespace test_support {

uint16_t free_loopback_port() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto listener = platform::TcpListener::bind("127.0.0.1", 0)) return listener->port();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

std::string tcp_exchange(uint16_t port, std::string_view request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Up to 200 tries 25 ms apart, about five seconds, for a listener that is still starting up.
  for (int attempt = 0; attempt < 200; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (fd < 0) return {};
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed; an error also ends the read, and whatever arrived so far is
    // returned.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace test_support
