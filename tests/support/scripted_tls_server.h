#pragma once
// A scripted TLS peer for protocol tests: it accepts one connection on a free loopback port and plays a table of
// steps, each "send these bytes" or "the client must have sent exactly these bytes". When the script is done it
// waits for the client to hang up and checks that nothing more was sent. Its certificate is for localhost and
// comes from the process's trusted test CA unless the test gives another.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/certs.h"
#include "support/trusted_ca.h"

namespace test_support {

struct ScriptStep {
  enum class Kind { Send, Expect, Hangup };
  Kind kind;
  std::string bytes;
};

inline ScriptStep send(std::string bytes) { return {ScriptStep::Kind::Send, std::move(bytes)}; }
inline ScriptStep expect(std::string bytes) { return {ScriptStep::Kind::Expect, std::move(bytes)}; }
// Closes the connection at once (TCP close without a TLS close notification); the script ends there.
inline ScriptStep hangup() { return {ScriptStep::Kind::Hangup, {}}; }

class ScriptedTlsServer {
 public:
  explicit ScriptedTlsServer(std::vector<ScriptStep> script);
  ScriptedTlsServer(std::vector<ScriptStep> script, const TestCert& identity);
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  uint16_t port() const;

  // The server name the client sent (SNI), known once the handshake is done; "" when it sent none.
  std::string server_name() const;

  // Waits until the script has ended and the client has hung up; gives every deviation seen, or "" when the client
  // sent exactly what the script expected and nothing more. Call after the client has closed its connection.
  std::string finish();

  // Stops waiting for a client and gives what finish gives; "no client connected\n" when none came, which is how a
  // test shows that the client sent nothing at all. A client whose connection is already there is played first.
  std::string stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
