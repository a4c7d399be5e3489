#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/certs.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::Certificate;
using platform::Identity;
using platform::http::Body;
using platform::http::Client;
using platform::http::Options;
using test_support::ClientCerts;
using test_support::FakeServer;
using test_support::KeyKind;
using test_support::Reply;
using test_support::TestCa;
using ::testing::HasSubstr;

Client make_client(Options options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

std::string plain_url(const FakeServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

std::string tls_url(const FakeServer& server, const std::string& path) {
  return "https://localhost:" + std::to_string(server.port()) + path;
}

TEST(HttpStatus, ReasonPhrases) {
  struct Case {
    int status;
    const char* line;
  } cases[] = {{200, "200 OK"},
               {401, "401 Unauthorized"},
               {404, "404 Not Found"},
               {425, "425 Too Early"},
               {500, "500 Internal Server Error"},
               {495, "495 <unknown status code>"},
               {299, "299 <unknown status code>"},
               {999, "999 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(platform::http::status_line(c.status), c.line);
}

TEST(HttpHeaders, ValidValues) {
  EXPECT_TRUE(platform::http::is_valid_header_value("Bearer abc"));
  EXPECT_TRUE(platform::http::is_valid_header_value("a\tb"));
  EXPECT_TRUE(platform::http::is_valid_header_value("ключ"));
  EXPECT_TRUE(platform::http::is_valid_header_value(""));
  EXPECT_FALSE(platform::http::is_valid_header_value("a\nb"));
  EXPECT_FALSE(platform::http::is_valid_header_value("a\rb"));
  EXPECT_FALSE(platform::http::is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(platform::http::is_valid_header_value("a\x7f"));
}

TEST(HttpForm, Encoding) {
  EXPECT_EQ(platform::http::form_urlencode({{"grant_type", "authorization_code"}, {"redirect_uri", "https://h:1/p?q"}}),
            "grant_type=authorization_code&redirect_uri=https%3A%2F%2Fh%3A1%2Fp%3Fq");
  EXPECT_EQ(platform::http::form_urlencode({{"scope", "openid a.b_c-d*~"}, {"я", "&="}}),
            "scope=openid+a.b_c-d*%7E&%D1%8F=%26%3D");
}

class HttpPlain : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.get_header_value("X-Test") + "|" + req.get_param_value("a") + "|" +
                        req.get_param_value("b") + "|" + req.get_header_value("User-Agent");
      res.set_content(out, "text/plain");
    });
    server.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server.get("/cp1251", {{200, "\xcf\xf0\xe8\xe2\xe5\xf2", "text/plain; charset=windows-1251"}});
    server.get("/broken", {{200, "ok\xff", "text/plain"}});
    server.get("/json", {{200, R"({"a": [1, 2]})"}});
    server.get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_url(server, "/json"));
    });
    server.get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server.get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    server.get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(800ms);
      res.set_content("late", "text/plain");
    });
    // Ten slow redirects, each well within a time-out that all of them together are not, and then an answer.
    server.get(R"(/slow-hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(150ms);
      const int hop = std::stoi(req.matches[1]);
      res.set_redirect(hop < 9 ? "/slow-hop/" + std::to_string(hop + 1) : plain_url(server, "/json"));
    });
    server.get("/endless-page", [endless = test_support::endless_reply(302, "r", "text/html")](
                                    const httplib::Request& req, httplib::Response& res) {
      endless(req, res);
      res.set_header("Location", "/json");
    });
    server.start();
  }

  FakeServer server;
};

TEST_F(HttpPlain, SendsHeadersQueryAndUserAgent) {
  Options options;
  options.user_agent = "ledger-hauler/0.1.0";
  Client client = make_client(options);
  auto reply = client.get(plain_url(server, "/echo?a=1"), {{"X-Test", "значение"}}, {{"b", "x y&z"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->text(), "значение|1|x y&z|ledger-hauler/0.1.0");
  EXPECT_EQ(server.requests().back().query.count("b"), 1u);
}

TEST_F(HttpPlain, PostsFormsJsonAndNothing) {
  Client client = make_client();
  auto form = client.post(plain_url(server, "/echo"), {}, Body::form({{"code", "a+b c"}, {"x", ""}}));
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->text(), "application/x-www-form-urlencoded|code=a%2Bb+c&x=");
  auto json = client.post(plain_url(server, "/echo"), {}, Body::json({{"device_code", "d1"}}));
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->text(), R"(application/json|{"device_code":"d1"})");
  auto none = client.post(plain_url(server, "/echo"), {}, std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->text(), "|");
  EXPECT_EQ(server.requests().back().header("Content-Length"), "0");
}

TEST_F(HttpPlain, ReadsTextJsonAndBytes) {
  Client client = make_client();
  auto cp1251 = client.get(plain_url(server, "/cp1251"));
  ASSERT_TRUE(cp1251) << cp1251.error();
  EXPECT_EQ(cp1251->text(), "Привет");
  EXPECT_EQ(cp1251->bytes().size(), 6u);
  auto broken = client.get(plain_url(server, "/broken"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->text(), "ok\xEF\xBF\xBD");
  EXPECT_FALSE(broken->json());
  auto json = client.get(plain_url(server, "/json"));
  ASSERT_TRUE(json);
  ASSERT_TRUE(json->json());
  EXPECT_EQ((*json->json())["a"][1], 2);
  EXPECT_EQ(json->header("CONTENT-TYPE"), "application/json");
}

TEST_F(HttpPlain, NotFoundIsAReplyNotAnError) {
  auto reply = make_client().get(plain_url(server, "/nowhere"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_FALSE(reply->is_success());
}

TEST_F(HttpPlain, FollowsRedirectsAndReportsTheFinalAddress) {
  auto reply = make_client().get(plain_url(server, "/moved"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->url, plain_url(server, "/json"));

  Options no_follow;
  no_follow.max_redirects = 0;
  auto raw = make_client(no_follow).get(plain_url(server, "/moved"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
}

TEST_F(HttpPlain, RedirectLimitAndSchemesAreEnforced) {
  Client client = make_client();
  auto loop = client.get(plain_url(server, "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error(), HasSubstr("redirect"));
  auto file = client.get(plain_url(server, "/to-file"));
  EXPECT_FALSE(file) << "a redirect to file:// is never followed";
  auto ftp = client.get("ftp://127.0.0.1/x");
  EXPECT_FALSE(ftp);
}

// The time-out is one for the whole request: a slow reply, a chain of redirects that together take longer, a
// redirect whose page never ends, and no time at all (then nothing goes out).
// The text gives the time since the request began, its redirects included: never less than the time-out, where
// libcurl alone would give the time of the last hop.
TEST_F(HttpPlain, TimesOut) {
  const std::pair<std::string, std::chrono::milliseconds> cases[] = {
      {"/slow", 200ms}, {"/slow-hop/0", 400ms}, {"/endless-page", 300ms}, {"/json", 0ms}};
  const std::regex figure_text(R"(^Operation timed out after (\d+) milliseconds with .* received$)");
  for (const auto& [path, timeout] : cases) {
    const size_t answered = server.requests_to("/json").size();
    Options options;
    options.timeout = timeout;
    auto reply = make_client(options).get(plain_url(server, path));
    ASSERT_FALSE(reply) << path;
    const std::string text = reply.error();
    std::smatch figure;
    ASSERT_TRUE(std::regex_match(text, figure, figure_text)) << path << ": " << text;
    EXPECT_GE(std::stoll(figure[1]), timeout.count()) << path << ": " << text;
    EXPECT_EQ(server.requests_to("/json").size(), answered) << path << ": the answer is never asked for";
  }
  EXPECT_TRUE(server.requests_to("/slow-hop/9").empty()) << "no redirect is followed once the time is up";
}

TEST_F(HttpPlain, RefusesInvalidHeadersAndAddresses) {
  Client client = make_client();
  auto bad_value = client.get(plain_url(server, "/echo"), {{"X-Test", "a\r\nInjected: 1"}});
  ASSERT_FALSE(bad_value);
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent";
  EXPECT_FALSE(client.get("not an address", {}, {{"a", "b"}}));
}

TEST_F(HttpPlain, CopiesShareOneConnectionPool) {
  Client client = make_client();
  Client copy = client;
  ASSERT_TRUE(client.get(plain_url(server, "/json")));
  ASSERT_TRUE(copy.get(plain_url(server, "/json")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "the second request reuses the connection";

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([copy = client, &ok, this] {
      for (int i = 0; i < 5; ++i) {
        if (auto r = copy.get(plain_url(server, "/json")); r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 30);
}

// Headers named as origin-bound go only to the scheme, host and port of the request's own address; every other
// header follows a redirect wherever it leads. The second listener on another port, and the same listener reached
// under another host name, record what they receive.
TEST(HttpRedirects, OriginBoundHeadersStayWithTheirOrigin) {
  FakeServer origin;
  FakeServer elsewhere;
  elsewhere.get("/land", {{200, "{}"}});
  elsewhere.get("/back", [&origin](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url(origin, "/land"));
  });
  elsewhere.start();
  origin.get("/land", {{200, "{}"}});
  origin.get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land"); });
  origin.get("/port", [&elsewhere](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url(elsewhere, "/land"));
  });
  origin.get("/host", [&origin](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(origin.port()) + "/land");
  });
  origin.get("/there-and-back", [&elsewhere](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url(elsewhere, "/back"));
  });
  origin.start();

  Options options;
  options.origin_headers = {"x-api-key"};
  Client client = make_client(options);
  const platform::http::Headers headers{{"X-Api-Key", "key"}, {"Authorization", "Bearer t"}, {"X-Test", "v"}};
  struct Case {
    std::string path;
    FakeServer* lands_on;
    bool keeps_origin_headers;
  };
  const Case cases[] = {
      {"/same", &origin, true},             // a redirect within the origin keeps them
      {"/port", &elsewhere, false},         // another port
      {"/host", &origin, false},            // another host name, though the same listener
      {"/there-and-back", &origin, false},  // once they are off, a way back does not bring them back
  };
  for (const Case& c : cases) {
    const size_t before = c.lands_on->requests_to("/land").size();
    auto reply = client.get(plain_url(origin, c.path), headers);
    ASSERT_TRUE(reply) << c.path << ": " << reply.error();
    EXPECT_EQ(reply->status, 200) << c.path;
    const auto landed = c.lands_on->requests_to("/land");
    ASSERT_EQ(landed.size(), before + 1) << c.path;
    EXPECT_EQ(landed.back().has_header("X-Api-Key"), c.keeps_origin_headers) << c.path;
    EXPECT_EQ(landed.back().has_header("Authorization"), c.keeps_origin_headers) << c.path;
    EXPECT_EQ(landed.back().header("X-Test"), "v") << c.path << ": other headers follow the redirect";
  }
  EXPECT_EQ(origin.requests_to("/port").back().header("X-Api-Key"), "key") << "the origin itself gets them";

  // Without the option the key follows a redirect anywhere; Authorization and Cookie never do.
  auto plain = make_client().get(plain_url(origin, "/port"), {{"X-Api-Key", "key"}, {"Authorization", "Bearer t"},
                                                              {"Cookie", "c=1"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(elsewhere.requests_to("/land").back().header("X-Api-Key"), "key");
  EXPECT_FALSE(elsewhere.requests_to("/land").back().has_header("Authorization"));
  EXPECT_FALSE(elsewhere.requests_to("/land").back().has_header("Cookie"));
}

TEST(HttpRedirects, APostBecomesAGetAfter303AndKeepsItsBodyAfter307) {
  FakeServer server;
  server.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("POST|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  server.get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("GET|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  for (int status : {301, 302, 303, 307, 308}) {
    server.post("/" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", status);
    });
  }
  server.start();
  Client client = make_client();
  const std::pair<int, std::string> cases[] = {{301, "GET||"},
                                               {302, "GET||"},
                                               {303, "GET||"},
                                               {307, "POST|application/json|{\"a\":1}"},
                                               {308, "POST|application/json|{\"a\":1}"}};
  for (const auto& [status, answer] : cases) {
    auto reply = client.post(plain_url(server, "/" + std::to_string(status)), {}, Body::json({{"a", 1}}));
    ASSERT_TRUE(reply) << status << ": " << reply.error();
    EXPECT_EQ(reply->text(), answer) << status;
  }
}

// A body that never ends, or one longer than the bound, stops at the bound with the same text, also the body of a
// refused status; a request may set a bound of its own.
TEST(HttpBodyBound, EndlessAndLongBodiesStopAtTheBound) {
  FakeServer server;
  server.get("/endless", test_support::endless_reply(200));
  server.get("/endless-error", test_support::endless_reply(500, "oops"));
  server.get("/long", test_support::sized_reply(200, (size_t{3} << 20) + 1, "x"));
  server.get("/fits", test_support::sized_reply(200, size_t{2} << 20, "x"));
  server.start();
  Options options;
  options.max_body_bytes = size_t{2} << 20;
  Client client = make_client(options);

  for (const char* path : {"/endless", "/endless-error", "/long"}) {
    auto reply = client.exchange({.url = plain_url(server, path)});
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().text, "ответ больше 2 МиБ") << path;
  }
  auto refused = client.exchange({.url = plain_url(server, "/endless-error")});
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().head) << "the status had arrived";
  EXPECT_EQ(refused.error().head->status, 500);

  auto fits = client.get(plain_url(server, "/fits"));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), size_t{2} << 20);

  auto own_bound = client.send({.url = plain_url(server, "/long"), .max_body_bytes = size_t{4} << 20});
  ASSERT_TRUE(own_bound) << own_bound.error();
  EXPECT_EQ(own_bound->body.size(), (size_t{3} << 20) + 1);
  auto own_smaller = client.send({.url = plain_url(server, "/fits"), .max_body_bytes = size_t{1} << 20});
  ASSERT_FALSE(own_smaller);
  EXPECT_EQ(own_smaller.error(), "ответ больше 1 МиБ");
}

// The page a redirect carries is not the reply: it is neither kept nor counted against the bound, and the bound
// applies to the reply the redirects end at.
TEST(HttpBodyBound, ARedirectsOwnPageIsNotTheReply) {
  FakeServer server;
  auto redirect_with = [](test_support::Handler page, std::string to) -> test_support::Handler {
    return [page = std::move(page), to = std::move(to)](const httplib::Request& req, httplib::Response& res) {
      page(req, res);
      res.set_header("Location", to);
    };
  };
  server.get("/small", {{200, "{}"}});
  server.get("/long", test_support::sized_reply(200, (size_t{2} << 20) + 1, "x"));
  server.get("/big", redirect_with(test_support::sized_reply(302, size_t{20} << 20, "r", "text/html"), "/small"));
  server.get("/big-to-long", redirect_with(test_support::sized_reply(302, size_t{20} << 20, "r"), "/long"));
  server.start();
  Options options;
  options.max_body_bytes = size_t{2} << 20;
  Client client = make_client(options);

  auto reply = client.get(plain_url(server, "/big"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{}");

  auto long_reply = client.exchange({.url = plain_url(server, "/big-to-long")});
  ASSERT_FALSE(long_reply);
  EXPECT_EQ(long_reply.error().text, "ответ больше 2 МиБ");
  ASSERT_TRUE(long_reply.error().head);
  EXPECT_EQ(long_reply.error().head->status, 200);
}

// The JSON reader's text quotes where it stopped; a reply can put no line break, control byte or megabytes into it.
TEST(HttpJson, ErrorTextIsAPeerExcerpt) {
  FakeServer server;
  server.get("/bad", {{200, "[\"" + std::string(100000, 'a') + "\n\x1b[2J\x07"}});
  server.start();
  auto reply = make_client().get(plain_url(server, "/bad"));
  ASSERT_TRUE(reply) << reply.error();
  auto json = reply->json();
  ASSERT_FALSE(json);
  EXPECT_LT(json.error().size(), 600u);
  EXPECT_EQ(json.error().find_first_of(std::string("\n\r\x1b\x07\0", 5)), std::string::npos) << json.error();
}

TEST(HttpConnection, RefusedConnectionIsAnError) {
  int port;
  {
    FakeServer gone;
    gone.start();
    port = gone.port();
  }
  auto reply = make_client().get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
}

// --- TLS ---

class HttpTls : public ::testing::Test {
 protected:
  // The system's roots are left out: reading the whole bundle for every client only slows the tests down.
  void SetUp() override {
    env.set("SSL_CERT_FILE", (dir / "none.pem").string()).set("SSL_CERT_DIR", dir.path().string());
  }

  TestCa ca;
  TestCa other_ca{"another CA"};
  test_support::TempDir dir;
  test_support::ScopedEnv env;
};

TEST_F(HttpTls, ServerIsTrustedThroughExtraRootsOrTheDefaultStore) {
  FakeServer server(ca.issue_server(), ca, ClientCerts::None);
  server.get("/", {{200, "hello", "text/plain"}});
  server.start();
  // Nothing trusts the test CA yet.
  auto untrusted = make_client().get(tls_url(server, "/"));
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error(), HasSubstr("certificate"));

  Options extra;
  extra.extra_roots = {*Certificate::from_pem(ca.cert_pem())};
  auto trusted = make_client(extra).get(tls_url(server, "/"));
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->text(), "hello");

  // The default store (here SSL_CERT_FILE) stays trusted next to extra roots of another CA.
  test_support::write_file(dir / "ca.pem", ca.cert_pem());
  env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
  Options other;
  other.extra_roots = {*Certificate::from_der(other_ca.cert_der())};
  auto system = make_client(other).get(tls_url(server, "/"));
  ASSERT_TRUE(system) << system.error();
}

TEST_F(HttpTls, ClientIdentityFromEveryForm) {
  FakeServer server(ca.issue_server(), ca, ClientCerts::Required);
  server.get("/", {{200, "ok", "text/plain"}});
  server.start();
  auto client_for = [&](std::optional<Identity> identity) {
    Options options;
    options.extra_roots = {*Certificate::from_pem(ca.cert_pem())};
    options.identity = std::move(identity);
    return make_client(options);
  };

  auto anonymous = client_for(std::nullopt).get(tls_url(server, "/"));
  EXPECT_FALSE(anonymous) << "the handshake fails without a client certificate";

  auto ec = ca.issue_client("ec client");
  auto rsa = ca.issue_client("rsa client", KeyKind::Rsa);
  struct Case {
    const char* name;
    Result<Identity> identity;
    std::string cn;
  } cases[] = {
      {"PKCS#12", Identity::from_pkcs12(ec.pkcs12("secret"), "secret"), "ec client"},
      {"PKCS#12 with RC2/3DES", Identity::from_pkcs12(rsa.pkcs12("pw", true), "pw"), "rsa client"},
      {"PEM with PKCS#8 key", Identity::from_pem(ec.cert_pem() + ec.key_pkcs8_pem()), "ec client"},
      {"PEM with SEC1 key first", Identity::from_pem(ec.key_traditional_pem() + ec.cert_pem()), "ec client"},
      {"PEM with PKCS#1 key", Identity::from_pem(rsa.cert_pem() + rsa.key_traditional_pem()), "rsa client"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.identity) << c.name << ": " << c.identity.error();
    auto reply = client_for(*c.identity).get(tls_url(server, "/"));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(server.requests().back().client_cn, c.cn) << c.name;
  }
}

TEST_F(HttpTls, IdentityErrors) {
  auto client = ca.issue_client("c");
  auto wrong_password = Identity::from_pkcs12(client.pkcs12("right"), "wrong");
  ASSERT_FALSE(wrong_password);
  EXPECT_THAT(wrong_password.error(), HasSubstr("mac verify failure"));
  EXPECT_FALSE(Identity::from_pkcs12("not an archive", ""));

  auto other = ca.issue_client("other");
  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {"certificate only", client.cert_pem(), "в PEM-тексте нет закрытого ключа"},
      {"key only", client.key_pkcs8_pem(), "в PEM-тексте нет сертификата"},
      {"not PEM", "hello", "в PEM-тексте нет сертификата"},
      {"key of another certificate", client.cert_pem() + other.key_pkcs8_pem(),
       "закрытый ключ не подходит к сертификату"},
      {"two keys", client.cert_pem() + client.key_pkcs8_pem() + client.key_pkcs8_pem(),
       "в PEM-тексте больше одного закрытого ключа"},
      {"encrypted key", client.cert_pem() + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "закрытый ключ зашифрован; нужен незашифрованный ключ"},
  };
  for (const auto& c : cases) {
    auto id = Identity::from_pem(c.pem);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error(), c.error) << c.name;
  }
}

TEST_F(HttpTls, CertificateParsing) {
  auto bundle = Certificate::from_pem_bundle("junk before\n" + ca.cert_pem() + other_ca.cert_pem());
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->size(), 2u);
  EXPECT_FALSE(Certificate::from_pem_bundle("no certificates"));
  EXPECT_TRUE(Certificate::from_der(ca.cert_der()));
  EXPECT_FALSE(Certificate::from_der(ca.cert_pem()));
  EXPECT_FALSE(Certificate::from_pem(ca.cert_der()));
}

}  // namespace
