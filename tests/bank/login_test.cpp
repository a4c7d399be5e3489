// The browser login: the authorize address, the code exchange at the fake bank, and the whole listener route with
// the test playing the browser.

#include <gtest/gtest.h>

#include <regex>

#include "bank/login.h"
#include "support/bank_setup.h"
#include "support/job_log.h"
#include "support/loopback_client.h"

namespace {

using Lines = std::vector<std::string>;

// Builds the authorize address from hand-set client fields and matches it whole against one
// pattern. The parameters come in a fixed order, and spaces encode as %20. The redirect URI is
// percent-encoded down to its UTF-8 bytes. Nonce and state must each have the shape of a lowercase
// version-4 UUID.
TEST(AuthorizeUrl, EncodesTheParametersAndCarriesFreshNonceAndState) {
  test_support::BankSetup setup;
  sber::SberClient client = setup.client();
  client.auth_url = "https://sbi.example:9443";
  client.authorize_path = "/ic/sso/api/v2/oauth/authorize";
  client.client_id = "12 34";
  client.scope = "openid GET_STATEMENT_ACCOUNT";
  // The Cyrillic letter checks that non-ASCII text is written as its UTF-8 bytes, each as %XX,
  // which the pattern expects as %D1%8F.
  client.redirect_uri = "https://localhost:28016/cb?x=я";
  const sber::AuthorizeAddress address = client.authorize_address();
  const std::string& url = address.url;
  static const std::regex form(
      "https://sbi\\.example:9443/ic/sso/api/v2/oauth/authorize\\?prompt=login&response_type=code&client_id=12%2034"
      "&scope=openid%20GET_STATEMENT_ACCOUNT&redirect_uri=https%3A%2F%2Flocalhost%3A28016%2Fcb%3Fx%3D%D1%8F"
      "&nonce=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"
      "&state=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, form)) << url;
  // Nonce and state must be separate draws; equal values would mean one random value served both
  // roles.
  EXPECT_NE(m[1].str(), m[2].str());
  EXPECT_EQ(sber::query_param(url, "state"), m[2].str());
  EXPECT_EQ(address.state, m[2].str());
  // A second call on the same client must draw a new state, so the state is not kept on the client
  // between logins.
  EXPECT_NE(client.authorize_address().state, m[2].str()) << "every login has its own state";
}

// Starts the fake bank before each test. client() builds a fresh client on every call, so a test
// may change fields without touching later cases.
class CodeExchange : public ::testing::Test {
 protected:
  void SetUp() override { setup.bank.start(); }

  sber::SberClient client() {
    sber::SberClient c = setup.client();
    c.api_base += "//";  // trailing slashes are dropped before the path
    c.client_id = "cid";
    // The '&' in the secret shows that form values are percent-encoded; it appears as %26 in the
    // expected body.
    c.client_secret = "s&cret";
    c.redirect_uri = "https://localhost:28016";
    c.scope = "openid FILES";
    return c;
  }

  test_support::BankSetup setup;
};

// One POST must reach the API host with a form body in a fixed field order. The credentials travel
// in that body, not in an Authorization header. The TLS client certificate must be presented, and
// client_cn is the name the fake bank saw.
TEST_F(CodeExchange, PostsTheFormToTheApiHostWithTheClientCertificate) {
  setup.bank.post("/ic/sso/api/v2/oauth/token",
                  {{200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"token_type":"Bearer"})"}});
  // "c/1+2" must arrive as c%2F1%2B2, while the space in scope becomes '+'. This shows that spaces
  // and plus signs are encoded differently in the form.
  auto tokens = client().exchange_code("c/1+2");
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  EXPECT_EQ(*tokens, (sber::Resp{"at", "rt", 3600}));

  auto requests = setup.bank.requests_to("/ic/sso/api/v2/oauth/token");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body,
            "grant_type=authorization_code&code=c%2F1%2B2&redirect_uri=https%3A%2F%2Flocalhost%3A28016"
            "&scope=openid+FILES&client_id=cid&client_secret=s%26cret");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(r.has_header("Authorization"));
  EXPECT_EQ(r.client_cn, test_support::CLIENT_CERT_CN);
}

// Each scripted reply maps to a fixed error text. A non-2xx reply keeps its status line and body.
// Status 495 gets the certificate advice. A 200 body that lacks access_token or repeats a key
// fails with the token-reply prefix; only the prefix is compared, since parser detail follows it.
TEST_F(CodeExchange, FailuresHaveTheirTexts) {
  struct Case {
    test_support::Reply reply;
    std::string error;  // a prefix for the JSON case
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, R"(/oauth/token: HTTP 400 Bad Request {"error":"invalid_grant"})"},
      {{495, ""},
       "/oauth/token: банк требует клиентский TLS-сертификат (mTLS).\nЗакажите сертификат в личном кабинете "
       "СберБизнес (раздел Sber API), сохраните файл как\nsber_cert.p12 рядом с программой и задайте пароль в "
       "SBER_CERT_PASSWORD."},
      {{200, R"({"refresh_token":"rt"})"}, "ответ токенов: "},
      {{200, R"({"access_token":"a","access_token":"b"})"}, "ответ токенов: "},
  };
  // The one route handler reads whichever case `current` points to, so it must be set before each
  // exchange.
  const test_support::Reply* current = nullptr;
  setup.bank.post("/ic/sso/api/v2/oauth/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  for (const auto& c : cases) {
    current = &c.reply;
    auto got = client().exchange_code("x");
    // ASSERT stops at a case that unexpectedly succeeds, because got.error() cannot be read from a
    // result that holds a value.
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
}

// Nothing from the fake bank serves port 1 on loopback, so the request fails before any reply. The
// error must then start with "HTTP " and the token path.
TEST_F(CodeExchange, AnUnsentRequestNamesTheTokenPath) {
  sber::SberClient c = client();
  c.api_base = "https://127.0.0.1:1";
  auto got = c.exchange_code("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("HTTP /oauth/token: ")) << got.error();
}

// The listener route from start to end: the window starts the login, the test plays the browser.
class ListenerLogin : public ::testing::Test {
 protected:
  // The token route is registered before start, so it is in place for the first request. The free
  // port is where the login's listener will bind.
  void SetUp() override {
    setup.bank.post("/ic/sso/api/v2/oauth/token", {{200, R"({"access_token":"fresh-token"})"}});
    setup.bank.start();
    port = test_support::free_loopback_port();
  }

  // Starts the login, reads its address, lets `browse` build the redirect the browser sends, sends it.
  Lines login(const std::function<std::string(const std::string& state)>& redirect) {
    sber::SberClient client = setup.client();
    client.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    sber::JobReceiver rx = sber::start_direct_login(client);
    auto first = rx.recv();
    EXPECT_TRUE(first && first->is<sber::JobMsg::OpenUrl>());
    const std::string url = first->get_if<sber::JobMsg::OpenUrl>()->url;
    EXPECT_EQ(first->get_if<sber::JobMsg::OpenUrl>()->state, sber::query_param(url, "state"));
    // value_or("") turns a missing state into a request the listener refuses, so the test does not
    // throw here.
    reply = test_support::tcp_exchange(port, redirect(sber::query_param(url, "state").value_or("")));
    Lines lines{test_support::describe(*first)};
    for (auto& line : test_support::drain(rx)) lines.push_back(line);
    return lines;
  }

  test_support::BankSetup setup;
  uint16_t port = 0;
  std::string reply;
};

// The happy path gives three messages in order, the browser gets the fixed page, and exactly one
// token request is made. The listener decodes "the%2Fcode" and the exchange form-encodes it again,
// so the body shows the same text.
TEST_F(ListenerLogin, ExchangesTheCodeOfTheRedirectForTokens) {
  Lines lines = login([](const std::string& state) {
    return "GET /callback?code=the%2Fcode&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("OpenUrl: " + setup.bank.base_url() + "/ic/sso/api/v2/oauth/authorize?"));
  EXPECT_EQ(lines[1], "Progress: обмен кода на токены...");
  EXPECT_EQ(lines[2], "AuthOk: fresh-token");
  EXPECT_EQ(reply, sber::redirect_reply());
  auto exchanges = setup.bank.requests_to("/ic/sso/api/v2/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_NE(exchanges[0].body.find("&code=the%2Fcode&"), std::string::npos) << exchanges[0].body;
}

// A forged state ends the login right after OpenUrl, with no Progress line, and the bank receives
// no request of any kind.
TEST_F(ListenerLogin, ARedirectWithAnotherStateMakesNoTokenRequest) {
  Lines lines = login([](const std::string&) { return "GET /callback?code=c&state=forged HTTP/1.1\r\n\r\n"; });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("Failed: в redirect неверный параметр state")) << lines[1];
  EXPECT_TRUE(setup.bank.requests().empty());
}

// An error parameter fails the login before any exchange, so only OpenUrl and Failed appear.
TEST_F(ListenerLogin, TheBanksErrorEndsTheLogin) {
  Lines lines = login([](const std::string& state) {
    return "GET /callback?error=access_denied&state=" + state + " HTTP/1.1\r\n\r\n";
  });
  EXPECT_EQ(lines.back(), "Failed: банк вернул ошибку: access_denied");
  EXPECT_EQ(lines.size(), 2u);
}

// These eleven bytes form no HTTP request line with a query, so no code is found and the login
// ends with the missing-code text.
TEST_F(ListenerLogin, ABrowserSentToAnHttpsAddressGetsNoCode) {
  Lines lines = login([](const std::string&) { return std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11); });
  EXPECT_EQ(lines.back(), "Failed: в redirect не было параметра code");
}

// Uses its own bank that answers 401, so the failure text wraps the exchange error: the exchange
// prefix, the token path, the status line and then the body.
TEST_F(ListenerLogin, AFailedExchangeSaysSo) {
  test_support::BankSetup refusing;
  refusing.bank.post("/ic/sso/api/v2/oauth/token", {{401, "expired"}});
  refusing.bank.start();
  sber::SberClient client = refusing.client();
  // The redirect URI has no path, and the browser request to "/" is still accepted.
  client.redirect_uri = "http://127.0.0.1:" + std::to_string(port);
  sber::JobReceiver rx = sber::start_direct_login(client);
  // The OpenUrl message is read off here, so drain returns only the messages that follow it.
  const std::string url = rx.recv()->get_if<sber::JobMsg::OpenUrl>()->url;
  test_support::tcp_exchange(port, "GET /?code=c&state=" + *sber::query_param(url, "state") + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(test_support::drain(rx), (Lines{"Progress: обмен кода на токены...",
                                            "Failed: обмен кода не удался: /oauth/token: HTTP 401 Unauthorized "
                                            "expired"}));
}

// Binding port 0 lets the system pick a free port, and `holder` keeps it. The login's own bind
// then fails, but the address message still comes first, followed by the bind failure.
TEST_F(ListenerLogin, ABusyPortFailsRightAfterTheAddress) {
  auto holder = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(holder.has_value());
  sber::SberClient client = setup.client();
  client.redirect_uri = "http://127.0.0.1:" + std::to_string(holder->port());
  sber::JobReceiver rx = sber::start_direct_login(client);
  Lines lines = test_support::drain(rx);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("OpenUrl: "));
  EXPECT_TRUE(lines[1].starts_with("Failed: не удалось слушать порт " + std::to_string(holder->port()) + " ("))
      << lines[1];
}

}  // namespace
