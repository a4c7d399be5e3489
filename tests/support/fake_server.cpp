#include "support/fake_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace test_support {

// Sent by FakeBank in Optional mode when a request arrives without a client certificate; lines end
// in CRLF.
const char* const NGINX_NO_CERT_PAGE =
    "<html>\r\n<head><title>400 No required SSL certificate was sent</title></head>\r\n<body>\r\n"
    "<center><h1>400 Bad Request</h1></center>\r\n<center>No required SSL certificate was sent</center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

namespace {

// A request is routed on one worker thread from the recorder to its handler; the handler finds its record here,
// since the body is read only after the recorder ran.
thread_local size_t current_record = static_cast<size_t>(-1);

// Empty without TLS or without a peer certificate; longer names are cut to 255 bytes.
std::string peer_common_name(const httplib::Request& req) {
  if (!req.ssl) return {};
  X509* peer = SSL_get0_peer_certificate(req.ssl);
  if (!peer) return {};
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  return buf;
}

std::unique_ptr<httplib::Server> make_tls_server(const TestCert& server_cert, const TestCa& client_ca,
                                                 ClientCerts mode) {
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    // Returning false from this set-up makes is_valid() fail below.
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&ctx, server_cert.cert()) != 1) return false;
    if (SSL_CTX_use_PrivateKey(&ctx, server_cert.key()) != 1) return false;
    if (mode == ClientCerts::None) return true;
    // A server that verifies client certificates must name its session context, or OpenSSL refuses every
    // resumed session (libcurl resumes when it reconnects) with an internal error.
    static const unsigned char context[] = "ledger-hauler fake server";
    SSL_CTX_set_session_id_context(&ctx, context, sizeof context - 1);
    // The context takes ownership of the store, which holds only the test CA's root.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, client_ca.root().cert());
    SSL_CTX_set_cert_store(&ctx, store);
    // Names the root in the certificate request, so clients know which certificate to send.
    SSL_CTX_add_client_CA(&ctx, client_ca.root().cert());
    // Optional asks for a certificate but lets the handshake finish without one; with no callback,
    // a certificate that fails verification ends the handshake in both modes.
    int verify = SSL_VERIFY_PEER;
    if (mode == ClientCerts::Required) verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(&ctx, verify, nullptr);
    return true;
  });
  if (!server->is_valid()) throw std::runtime_error("fake server: TLS set-up failed");
  return server;
}

}  // namespace

// The first header of that name, or an empty string, so an empty header looks like a missing one.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) { install_recorder(); }

FakeServer::FakeServer(const TestCert& server_cert, const TestCa& client_ca, ClientCerts mode)
    : server_(make_tls_server(server_cert, client_ca, mode)) {
  install_recorder();
}

FakeServer::~FakeServer() {
  // The thread exists only after start(), and stop() only works on a running server.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeServer::install_recorder() {
  // Short keep-alive, so that stopping never waits long for an idle connection of a client still alive.
  server_->set_keep_alive_timeout(1);
  // The TLS handshake counts against the read time-out, and on a loaded machine with sanitizers a client that
  // first loads the system roots can take longer than the library's 5 seconds.
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The body is still empty here; recording_body fills it in later.
    RecordedRequest record{req.method, req.path, req.headers, req.params, {}, peer_common_name(req),
                           req.remote_port};
    {
      std::lock_guard lock(mutex_);
      current_record = requests_.size();
      requests_.push_back(std::move(record));
    }
    // An intercepted request is answered here, skips routing and keeps a record without a body.
    if (interceptor_ && interceptor_(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

Handler FakeServer::scripted(std::vector<Reply> replies) {
  // An empty list becomes one default Reply.
  if (replies.empty()) replies.push_back(Reply{});
  struct Script {
    std::mutex mutex;
    std::vector<Reply> replies;
    size_t next = 0;
  };
  auto script = std::make_shared<Script>();
  script->replies = std::move(replies);
  return [script](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(script->mutex);
    // Replies go out in order and the last one repeats: with two replies, calls 1, 2, 3 get
    // replies 0, 1, 1. The mutex is needed because worker threads share the Script.
    const Reply& reply = script->replies[std::min(script->next, script->replies.size() - 1)];
    ++script->next;
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  };
}

Handler FakeServer::recording_body(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      // The index starts at the largest size_t, so a thread that never ran the recorder writes
      // nothing.
      if (current_record < requests_.size()) requests_[current_record].body = req.body;
    }
    handler(req, res);
  };
}

void FakeServer::get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, recording_body(std::move(handler)));
}

void FakeServer::post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, recording_body(std::move(handler)));
}

void FakeServer::get(const std::string& pattern, std::vector<Reply> replies) {
  get(pattern, scripted(std::move(replies)));
}

void FakeServer::post(const std::string& pattern, std::vector<Reply> replies) {
  post(pattern, scripted(std::move(replies)));
}

void FakeServer::start() {
  // The port number, or a value of zero or less when binding fails.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works on a running server, so do not hand the server out before it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake server: did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers can inspect it while workers keep appending.
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

FakeBank::FakeBank(const TestCa& ca, ClientCerts mode) : FakeServer(ca.issue_server(), ca, mode) {
  if (mode == ClientCerts::Optional) {
    set_interceptor([](const httplib::Request& req, httplib::Response& res) {
      // Returning false lets normal routing answer requests that carry a certificate.
      if (req.ssl && SSL_get0_peer_certificate(req.ssl)) return false;
      res.status = 400;
      res.set_content(NGINX_NO_CERT_PAGE, "text/html");
      return true;
    });
  }
}

// An IP address, covered by the certificate's IP entry.
std::string FakeBank::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::string FakeBroker::base_url() const { return "http://localhost:" + std::to_string(port()); }

namespace {

// `filler` repeated to at least 1 MiB, so that a reply goes out in large pieces.
std::string filler_chunk(const std::string& filler) {
  std::string chunk;
  while (chunk.size() < (size_t{1} << 20)) chunk += filler;
  return chunk;
}

}  // namespace

Handler endless_reply(int status, std::string filler, std::string content_type) {
  return [status, chunk = filler_chunk(filler), content_type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The counter sits in a shared_ptr so every copy of the provider adds to the same total.
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(content_type, [chunk, sent](size_t, httplib::DataSink& sink) {
      if (!sink.write(chunk.data(), chunk.size())) return false;
      *sent += chunk.size();
      // Stops once 4 GiB have gone out, or earlier when a write fails because the client left.
      return *sent < (size_t{4} << 30);
    });
  };
}

Handler sized_reply(int status, size_t bytes, std::string filler, std::string content_type) {
  return [status, bytes, chunk = filler_chunk(filler), content_type](const httplib::Request&,
                                                                      httplib::Response& res) {
    res.status = status;
    res.set_content_provider(bytes, content_type, [chunk](size_t offset, size_t length, httplib::DataSink& sink) {
      // Taking the offset modulo the chunk keeps the pattern continuous. With a 1 MiB chunk,
      // offset 1048570 and length 100 write 6 bytes, and the library asks again for the rest.
      const size_t start = offset % chunk.size();
      const size_t n = std::min(length, chunk.size() - start);
      return sink.write(chunk.data() + start, n);
    });
  };
}

}  // namespace test_support
