#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 that tunnels every CONNECT, whatever host it names, to one port on 127.0.0.1.
//
// The bank's API hosts are fixed in the program. A test that runs the built program against the fake bank sets
// https_proxy to this proxy in the program's environment (libcurl honours it, as it would a company proxy) and gives
// the fake bank a certificate for the bank's host name: the program then speaks real mutual TLS with the fake bank
// under the real host name, and nothing leaves the machine.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class TunnelProxy {
 public:
  explicit TunnelProxy(int target_port);
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;

  // The "host:port" of every CONNECT received, in order.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void tunnel(int client);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> targets_;
};

}  // namespace test_support
