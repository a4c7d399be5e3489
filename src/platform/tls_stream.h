#pragma once
// A TLS client over a TCP connection (OpenSSL), behind the small byte-stream interface the protocol code reads
// from. The server certificate is checked against the system's trusted roots (OpenSSL's default paths, which
// honour SSL_CERT_FILE) and must name the host that was dialled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Bytes in both directions. Protocol code depends on this, not on TLS, so its framing can be fed from memory.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits for at least one byte and gives how many were stored in `into`; 0 means the peer ended the stream.
  // The error is the transport's own text (a time-out included).
  virtual Result<size_t> read_some(std::span<char> into) = 0;

  // Writes every byte or fails with the transport's own text.
  virtual Result<void> write_all(std::string_view data) = 0;
};

class TlsStream final : public ByteStream {
 public:
  // Resolves the host, tries each of its addresses in order, sets the receive time-out (no send time-out) and runs
  // the TLS handshake with the host as the server name. Error texts:
  //   "нет соединения с {host}:{port}: {system error}"  resolution or the last connect attempt failed
  //   "{system error}"                                   the receive time-out could not be set
  //   "TLS: {error}"                                     the TLS client could not be created
  //   "TLS-соединение с {host}: {error}"                 handshake or certificate check failed
  static Result<TlsStream> connect(std::string_view host, uint16_t port, std::chrono::milliseconds receive_timeout);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream() override;

  Result<size_t> read_some(std::span<char> into) override;
  Result<void> write_all(std::string_view data) override;

  // Sends the TLS close notification when the stream is still sound, then closes the socket. Idempotent; the
  // destructor calls it.
  void close();

 private:
  struct State;
  explicit TlsStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
