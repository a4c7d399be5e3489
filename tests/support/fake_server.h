#pragma once
// Fake HTTP(S) peers on loopback for the peers that have no real stand-in: the bank's business API and the broker.
//
// A FakeServer is a cpp-httplib server on 127.0.0.1 at a free port, running on its own thread from start() until
// it is destroyed. Tests add routes before start(), either as handlers or as scripted replies:
//
//   test_support::TestCa ca;
//   test_support::FakeBank bank(ca);                 // HTTPS, server certificate from `ca`
//   bank.get("/fintech/api/v1/client-info", {{404}});   // every request answers 404
//   bank.get("/fintech/api/v2/client-info", {{200, R"({"accounts": []})"}});
//   bank.get(R"(/fintech/api/v1/statement/tasks-for-download/(\d+))",
//            {{425, "не найдена"}, {425, "не найдена"}, {200, "https://..."}});   // one reply per request, the
//                                                                                   // last one repeats
//   bank.start();
//   ... client.api_base = bank.base_url(); ...
//   EXPECT_EQ(bank.requests_to("/fintech/api/v1/client-info").size(), 1);
//
// Paths are cpp-httplib patterns (regular expressions). Every request is recorded before it is routed, with its
// headers, query, body and the common name of the client certificate it presented.

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"

namespace test_support {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  httplib::Headers headers;
  httplib::Params query;
  std::string body;       // filled for requests that reach a route
  std::string client_cn;  // empty when no client certificate was presented
  int remote_port = 0;    // tells connections apart

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// How a TLS server treats client certificates.
enum class ClientCerts {
  None,      // none asked for
  Optional,  // asked for and verified against the CA when presented; the handshake succeeds without one
  Required,  // the handshake fails without a certificate from the CA
};

class FakeServer {
 public:
  // Plain HTTP.
  FakeServer();
  // HTTPS with `server_cert`; client certificates checked against `client_ca` as `mode` says.
  FakeServer(const TestCert& server_cert, const TestCa& client_ca, ClientCerts mode);
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  // Scripted replies: the n-th request gets the n-th reply; the last one answers every request after it.
  void get(const std::string& pattern, std::vector<Reply> replies);
  void post(const std::string& pattern, std::vector<Reply> replies);

  // Binds a free port on 127.0.0.1 and serves on a thread of its own until the server is destroyed.
  void start();
  int port() const { return port_; }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

  // The underlying server, for what the helpers above do not cover.
  httplib::Server& server() { return *server_; }

 protected:
  // Runs before routing; returning true means the reply is set and routing is skipped. Set before start().
  using Interceptor = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void set_interceptor(Interceptor interceptor) { interceptor_ = std::move(interceptor); }

 private:
  void install_recorder();
  Handler scripted(std::vector<Reply> replies);
  Handler recording_body(Handler handler);

  std::unique_ptr<httplib::Server> server_;
  Interceptor interceptor_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// The bank: HTTPS on 127.0.0.1 with a server certificate from `ca`, asking for client certificates from the same
// CA. With ClientCerts::Optional (the default) it behaves like the nginx in front of the bank's API: a request
// without a client certificate gets 400 with nginx's page "No required SSL certificate was sent", whatever route
// it asked for. With ClientCerts::Required the TLS handshake itself fails.
class FakeBank : public FakeServer {
 public:
  explicit FakeBank(const TestCa& ca, ClientCerts mode = ClientCerts::Optional);

  // "https://127.0.0.1:<port>", no trailing '/'.
  std::string base_url() const;
};

// The broker: plain HTTP on 127.0.0.1, reached as localhost (the one host where plain HTTP is allowed).
class FakeBroker : public FakeServer {
 public:
  FakeBroker() = default;
  // "http://localhost:<port>", no trailing '/'.
  std::string base_url() const;
};

// A reply whose body never ends: the status, then chunks of `filler` repeated for as long as the client reads (a
// safety stop at 4 GiB). For the body bounds of the clients.
Handler endless_reply(int status = 200, std::string filler = "[", std::string content_type = "application/json");
// A reply of exactly `bytes` bytes, announced by its Content-Length: `filler` repeated and cut to size, made as the
// client reads it.
Handler sized_reply(int status, size_t bytes, std::string filler, std::string content_type = "application/json");

// nginx's reply page for a request that came without a client certificate.
extern const char* const NGINX_NO_CERT_PAGE;

}  // namespace test_support
