/*
 * Tests TlsStream::connect against a ScriptedTlsServer that uses certificates from the test CA,
 * which trusted_test_ca() makes trusted. The server plays a script of send, expect and hangup
 * steps. finish() returns a string that the tests expect to be empty once the script has run, and
 * server_name() gives the SNI the server received. The tests cover verification by host name and
 * by IP, untrusted or mismatched certificates, refused connections, read timeouts and writing
 * after a hangup.
 */
#include "platform/tls_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/unique_fd.h"
#include "support/certs.h"
#include "support/trusted_ca.h"
#include "support/scripted_tls_server.h"

namespace {

using namespace std::chrono_literals;
using platform::TlsStream;
using test_support::expect;
using test_support::hangup;
using test_support::ScriptedTlsServer;
using test_support::send;

// Reads until the peer ends the stream.
std::string read_to_end(TlsStream& stream) {
  // A failed read ends the loop the same way a zero-length read does, so after an error this
  // returns whatever was read before it.
  std::string all;
  char buf[100];
  for (;;) {
    auto n = stream.read_some(buf);
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

TEST(TlsStream, TalksToATrustedServerByNameAndSendsTheNameAsSni) {
  test_support::trusted_test_ca();
  // The server sends its greeting before expecting "ping", so the client's write is followed by
  // one read that collects both replies in order.
  ScriptedTlsServer server({send("hello\r\n"), expect("ping"), send("pong"), hangup()});
  auto stream = TlsStream::connect("localhost", server.port(), 5s);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->write_all("ping"));
  EXPECT_EQ(read_to_end(*stream), "hello\r\npong");
  stream->close();
  EXPECT_EQ(server.finish(), "");
  EXPECT_EQ(server.server_name(), "localhost");
}

TEST(TlsStream, AnIpAddressIsCheckedAgainstTheIpEntriesAndSentWithoutSni) {
  test_support::trusted_test_ca();
  ScriptedTlsServer server({send("ok"), hangup()});
  auto stream = TlsStream::connect("127.0.0.1", server.port(), 5s);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(read_to_end(*stream), "ok");
  stream->close();
  server.finish();
  // An empty name means no SNI was sent, because the host was an IP literal.
  EXPECT_EQ(server.server_name(), "");
}

TEST(TlsStream, RefusesACertificateForAnotherHost) {
  const auto& ca = test_support::trusted_test_ca();
  // The certificate names only mail.example.test, so connecting as localhost must fail
  // verification.
  ScriptedTlsServer server({}, ca.issue_server({"mail.example.test"}));
  auto stream = TlsStream::connect("localhost", server.port(), 5s);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "TLS-соединение с localhost: certificate verify failed: hostname mismatch");
}

TEST(TlsStream, RefusesACertificateFromAnUntrustedCa) {
  test_support::trusted_test_ca();
  test_support::TestCa stranger("some other CA");
  ScriptedTlsServer server({}, stranger.issue_server());
  auto stream = TlsStream::connect("localhost", server.port(), 5s);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(),
            "TLS-соединение с localhost: certificate verify failed: unable to get local issuer certificate");
}

TEST(TlsStream, ConnectionRefusedNamesHostPortAndTheSystemError) {
  // A socket that is bound but does not listen refuses connections, and keeps its port from anyone else.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the system pick a free port, which getsockname then reports.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  auto stream = TlsStream::connect("localhost", port, 5s);
  // The socket is closed only after connect returns, so the port stays bound but not listening for
  // the whole attempt.
  fd.reset();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "нет соединения с localhost:" + std::to_string(port) + ": Connection refused");
}

TEST(TlsStream, AQuietPeerEndsAReadWithTheTimeOut) {
  test_support::trusted_test_ca();
  ScriptedTlsServer server({send("first"), expect("never sent")});
  // The 300 ms timeout given to connect also limits each read, as the second read shows.
  auto stream = TlsStream::connect("localhost", server.port(), 300ms);
  ASSERT_TRUE(stream) << stream.error();
  char buf[16];
  auto first = stream->read_some(buf);
  ASSERT_TRUE(first);
  auto quiet = stream->read_some(buf);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), "Connection timed out");
  stream->close();
}

TEST(TlsStream, WritingAfterThePeerHungUpFailsInsteadOfKillingTheProcess) {
  test_support::trusted_test_ca();
  ScriptedTlsServer server({hangup()});
  auto stream = TlsStream::connect("localhost", server.port(), 5s);
  ASSERT_TRUE(stream) << stream.error();
  server.finish();
  // The scripted server ignores SIGPIPE for itself; undo that so a SIGPIPE would really end this process.
  ::signal(SIGPIPE, SIG_DFL);
  const std::string block(1 << 16, 'x');
  Result<void> written;
  // Writing stops at the first failure; up to 64 blocks of 64 KiB gives the closed peer time to
  // surface, and the test passes only if write_all reports an error instead of SIGPIPE ending the
  // process.
  for (int i = 0; i < 64 && written; ++i) written = stream->write_all(block);
  EXPECT_FALSE(written);
}

}  // namespace
