#pragma once
// Plain TCP on numeric IPv4 addresses: a listener that accepts connections and a stream that reads and writes them.
// Every blocking wait can be ended from another thread through a Canceller, so that a thread waiting for a peer
// that never comes can be stopped and its socket freed.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// A one-shot stop signal shared by a waiting thread and the thread that stops it. Thread-safe.
class Canceller {
 public:
  Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Becomes readable once cancel() was called.
  int wait_fd() const { return read_end_.get(); }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
  std::atomic<bool> cancelled_{false};
};

class TcpStream {
 public:
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

  // One read of at most `max` bytes (empty when the peer has closed). Gives nothing when cancelled first.
  Result<std::optional<std::string>> read_once(size_t max, const Canceller& cancel);
  Result<void> write_all(std::string_view data);
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

class TcpListener {
 public:
  // Binds and listens on a numeric IPv4 address; port 0 lets the system choose. The error is the system's text.
  static Result<TcpListener> bind(const std::string& ipv4, uint16_t port);

  uint16_t port() const;
  // Waits for one connection; nothing when cancelled first. The error is the system's text.
  Result<std::optional<TcpStream>> accept(const Canceller& cancel);
  void close() { fd_.reset(); }

 private:
  explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
