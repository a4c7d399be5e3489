/*
 * Tests the broker client in two stages: first the pure rules, then calls against a fake broker on
 * loopback. The pure rules cover checking and tidying the service address, building the key and
 * bearer headers, the text of HTTP errors, and reading profile and account JSON with control
 * characters replaced. The server tests register routes on FakeBroker with a list of replies. The
 * fake serves them one per request, in order, then keeps repeating the last. Each test then checks
 * both the parsed result and the requests the fake recorded.
 */
#include "bank/broker_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_server.h"

namespace {

using broker::BrokerClient;
using test_support::FakeBroker;
using test_support::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every address rejected for its scheme or its host gets this same text.
const char* const SCHEME_ERROR = "адрес должен начинаться с https:// (или http:// для localhost)";

// Blank input, or input of only slashes, counts as no address. Surrounding spaces and trailing
// slashes are trimmed. The scheme must be lowercase. http is accepted only when the host is
// exactly localhost, in any letter case. Neither a loopback IP nor a longer name that starts with
// localhost passes.
TEST(BrokerAddress, IsCheckedAndTidied) {
  struct Case {
    const char* url;
    const char* base_or_error;
    bool ok;
  } cases[] = {
      {"   ", "не задан адрес сервиса", false},
      {"/", "не задан адрес сервиса", false},
      {" https://broker.example/api/// ", "https://broker.example/api", true},
      {"HTTPS://broker.example", SCHEME_ERROR, false},
      {"ftp://broker.example", SCHEME_ERROR, false},
      {"broker.example", SCHEME_ERROR, false},
      {"http://localhost:8080/", "http://localhost:8080", true},
      {"http://LocalHost", "http://LocalHost", true},
      {"http://localhost?x=1", "http://localhost?x=1", true},
      {"http://broker.example", SCHEME_ERROR, false},
      {"http://localhost.example.com", SCHEME_ERROR, false},
      {"http://127.0.0.1:8080", SCHEME_ERROR, false},
      // The connection would go to the host after '@' in the clear.
      {"http://localhost:80@broker.example/", SCHEME_ERROR, false},
  };
  // A good address must yield exactly the tidied base. A bad one must yield exactly the expected
  // error text.
  for (const auto& c : cases) {
    auto client = BrokerClient::create(c.url, "key");
    if (c.ok) {
      ASSERT_TRUE(client) << c.url << ": " << client.error();
      EXPECT_EQ(client->base_url, c.base_or_error) << c.url;
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error(), c.base_or_error) << c.url;
    }
  }
}

// An empty key, or one with a line break, yields no key header. An empty token still yields
// "Bearer ". A token with CR/LF drops only the Authorization header. Each header is decided on its
// own.
TEST(BrokerHeaders, KeyAndBearerRules) {
  using H = platform::http::Headers;
  EXPECT_EQ(broker::key_headers("k1"), (H{{"X-Api-Key", "k1"}}));
  EXPECT_EQ(broker::key_headers(""), H{});
  EXPECT_EQ(broker::key_headers("k\n1"), H{});
  EXPECT_EQ(broker::auth_headers("k1", "t1"), (H{{"X-Api-Key", "k1"}, {"Authorization", "Bearer t1"}}));
  EXPECT_EQ(broker::auth_headers("k1", ""), (H{{"X-Api-Key", "k1"}, {"Authorization", "Bearer "}}));
  EXPECT_EQ(broker::auth_headers("k1", "t\r\n1"), (H{{"X-Api-Key", "k1"}}));
  EXPECT_EQ(broker::auth_headers("", "t1"), (H{{"Authorization", "Bearer t1"}}));
}

// 401 always maps to the key-rejection text, whatever the body. Any other status gives the code,
// its reason phrase and the body. An empty body leaves a trailing space after the reason.
TEST(BrokerErrors, HttpErrorTexts) {
  EXPECT_EQ(broker::http_error("счета", 401, "whatever"), "счета: брокер отклонил X-Api-Key (401)");
  EXPECT_EQ(broker::http_error("статус сервиса", 500, "oops"), "статус сервиса: HTTP 500 Internal Server Error oops");
  EXPECT_EQ(broker::http_error("вход", 418, ""), "вход: HTTP 418 I'm a teapot ");
  // The body as a peer excerpt: one line, no control byte, at most about 500 bytes.
  EXPECT_EQ(broker::http_error("счета", 500, "a\r\nИТОГО: ошибок 0\x1b]0;t\x07"),
            "счета: HTTP 500 Internal Server Error a\\r\\nИТОГО: ошибок 0\\x1b]0;t\\x07");
  // A 1 MiB body is cut to its first 500 bytes and followed by an ellipsis.
  EXPECT_EQ(broker::http_error("счета", 502, std::string(1 << 20, 'b')),
            "счета: HTTP 502 Bad Gateway " + std::string(500, 'b') + "…");
}

// Array items that are not objects, and numbers that are missing or not strings, are dropped. An
// empty string is kept, and spaces are not trimmed at this stage. A title that is not a string,
// accounts that are not an array, or a JSON null all give the default profile.
TEST(BrokerProfile, ReadingRules) {
  auto profile = broker::read_login_profile(nlohmann::json::parse(R"({
    "title": "ООО Ромашка",
    "accounts": [{"account_number": "40702810000000000001"}, {"account_number": ""}, {"account_number": 5},
                 {"name": "no number"}, "junk", {"account_number": " 40702810000000000002 "}]})"));
  EXPECT_EQ(profile.title, "ООО Ромашка");
  EXPECT_THAT(profile.accounts, ::testing::ElementsAre("40702810000000000001", "", " 40702810000000000002 "));
  EXPECT_EQ(broker::read_login_profile(nlohmann::json::parse(R"({"title": 1, "accounts": {}})")),
            broker::LoginProfile{});
  EXPECT_EQ(broker::read_login_profile(nlohmann::json::parse("null")), broker::LoginProfile{});
}

// The title and the numbers become the settings' and every line's: no control or format character stays.
TEST(BrokerProfile, ControlAndFormatCharactersOfTheTitleAndAccountsAreReplaced) {
  const auto profile = broker::read_login_profile(nlohmann::json::parse(R"({
    "title": "Evil\n\u001b[2J\u001b]0;pwned\u0007 title",
    "accounts": [{"account_number": "40702810938000012345\u001b[8m"}, {"account_number": "4070\u2028\u202efdp"}]})"));
  EXPECT_EQ(profile.title, "Evil\uFFFD\uFFFD[2J\uFFFD]0;pwned\uFFFD title");
  EXPECT_THAT(profile.accounts, ::testing::ElementsAre("40702810938000012345\uFFFD[8m", "4070\uFFFD\uFFFDfdp"));
  // Account reading applies the same replacement to the number, name and open date, and it trims
  // the open date. When the name is missing, the label falls back to the sanitized number.
  const auto accounts = broker::read_accounts(nlohmann::json::parse(R"({"accounts": [
    {"account_number": "40702810938000012345\u001b[8m", "name": "Счёт\r\n\u2066x",
     "open_date": " 2020-01-01\u001b[2J "},
    {"account_number": "4070\u0000"}]})"));
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].number, "40702810938000012345\uFFFD[8m");
  EXPECT_EQ(accounts[0].label, "Счёт\uFFFD\uFFFD\uFFFDx");
  EXPECT_EQ(accounts[0].open_date, "2020-01-01\uFFFD[2J");
  EXPECT_EQ(accounts[1].number, "4070\uFFFD");
  EXPECT_EQ(accounts[1].label, "4070\uFFFD");
}

class BrokerServer : public ::testing::Test {
 protected:
  void SetUp() override { broker.start(); }

  // The trailing slash added here must be trimmed on creation, so every request path starts from a
  // clean base.
  BrokerClient client(const std::string& key = "secret-key") {
    auto c = BrokerClient::create(broker.base_url() + "/", key);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  FakeBroker broker;
};

// The three status() calls below take these replies in order. Fields with the wrong type fall back
// one by one, so the second reply gives a default ServiceStatus. A null cert_error means none,
// while an empty string is kept.
TEST_F(BrokerServer, StatusReplyTable) {
  broker.get("/api/v1/status", {{200, R"({"service": "ledger-broker", "version": "1.2", "redirect_uri": "https://r",
      "client_id": "12345", "sandbox": true, "api_base": "https://api", "cert_loaded": true,
      "cert_password_set": true, "cert_error": "", "extra": 1})"},
                                {200, R"({"service": 1, "sandbox": "yes", "cert_loaded": 1, "cert_error": null})"},
                                {500, "oops", "text/plain"}});
  auto full = client().status();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (broker::ServiceStatus{"ledger-broker", "1.2", "https://r", "12345", true, "https://api", true,
                                          true, std::string()}));
  ASSERT_TRUE(full->cert_error.has_value()) << "an empty string is a text, not none";

  auto odd = client().status();
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(*odd, broker::ServiceStatus{});

  auto failed = client().status();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "статус сервиса: HTTP 500 Internal Server Error oops");

  // A status request carries the key and never a bearer token.
  auto requests = broker.requests_to("/api/v1/status");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("X-Api-Key"), "secret-key");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

// A 200 reply that is not JSON fails with the short parse label "статус: ". That is not the label
// "статус сервиса: " used for HTTP and send errors.
TEST_F(BrokerServer, UnreadableReplyAndUnreachableServer) {
  broker.get("/api/v1/status", {{200, "<html>", "text/html"}});
  auto bad = client().status();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), StartsWith("статус: "));

  int port;
  {
    // This broker stops at the end of the block, leaving a port with nothing listening for the
    // unreachable case.
    FakeBroker gone;
    gone.start();
    port = gone.port();
  }
  auto unreachable = BrokerClient::create("http://localhost:" + std::to_string(port), "k")->status();
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error(), StartsWith("статус сервиса: "));
  // A send error adds some cause after its label, not the label alone.
  EXPECT_GT(unreachable.error().size(), std::string("статус сервиса: ").size());
}

// A key of spaces is trimmed to empty when the client is created, so no key header is sent.
TEST_F(BrokerServer, BlankKeyIsNeverSent) {
  broker.get("/api/v1/status", {{200, "{}"}});
  BrokerClient c = client("   ");
  EXPECT_EQ(c.api_key, "");
  ASSERT_TRUE(c.status());
  EXPECT_FALSE(broker.requests().back().has_header("X-Api-Key"));
}

// A key with a line break stays stored as given but is left out of the headers, and the request is
// still sent.
TEST_F(BrokerServer, KeyWithALineBreakIsLeftOutAndTheRequestStillGoes) {
  broker.get("/api/v1/status", {{200, "{}"}});
  ASSERT_TRUE(client("bad\nkey").status());
  ASSERT_EQ(broker.requests().size(), 1u);
  EXPECT_FALSE(broker.requests().back().has_header("X-Api-Key"));
}

// A missing, negative or fractional expires_in falls back to 600. A reply without verification_uri
// still succeeds. The request is a POST with an empty body.
TEST_F(BrokerServer, DeviceStartValidity) {
  broker.post("/api/v1/device/start",
              {{200, R"({"device_code": "dc", "verification_uri": "https://confirm", "expires_in": 300})"},
               {200, R"({"device_code": "dc"})"},
               {200, R"({"expires_in": -1})"},
               {200, R"({"expires_in": 1.5})"},
               {401, "no"}});
  auto c = client();
  auto first = c.device_start();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (broker::DeviceStart{"dc", "https://confirm", 300}));
  EXPECT_EQ(c.device_start()->expires_in, 600u);
  EXPECT_EQ(c.device_start()->expires_in, 600u);
  EXPECT_EQ(c.device_start()->expires_in, 600u);
  auto refused = c.device_start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "вход: брокер отклонил X-Api-Key (401)");

  auto request = broker.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("X-Api-Key"), "secret-key");
  EXPECT_EQ(request.body, "");
}

// The first five replies all count as pending, because only the exact string "done" ends the
// login. Uppercase, a leading space, a non-string status and a non-object body do not. Once done,
// a negative expires_in and a missing refresh token become nullopt.
TEST_F(BrokerServer, DevicePollOutcomes) {
  broker.post("/api/v1/device/poll",
              {{200, R"({"status": "pending"})"},
               {200, R"({"status": "DONE"})"},
               {200, R"({"status": " done"})"},
               {200, R"({"status": true})"},
               {200, R"([])"},
               {200, R"({"status": "done", "access_token": "at", "refresh_token": "rt", "expires_in": 3600,
                         "profile": {"title": "Основной", "accounts": [{"account_number": "4070"}]}})"},
               {200, R"({"status": "done", "access_token": "at2", "expires_in": -5})"},
               {500, "boom", "text/plain"},
               {200, "not json", "text/plain"}});
  auto c = client();
  for (int i = 0; i < 5; ++i) {
    auto pending = c.device_poll("code-1");
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_FALSE(pending->has_value()) << "reply " << i << " means pending";
  }
  auto done = c.device_poll("code-1");
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ(**done, (broker::DeviceLogin{"at", "rt", 3600, {"Основной", {"4070"}}}));
  auto bare = c.device_poll("code-1");
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_EQ(**bare, (broker::DeviceLogin{"at2", std::nullopt, std::nullopt, {}}));
  // An HTTP failure carries the label "опрос входа". Unreadable JSON carries the shorter "опрос".
  EXPECT_EQ(c.device_poll("code-1").error(), "опрос входа: HTTP 500 Internal Server Error boom");
  EXPECT_THAT(c.device_poll("code-1").error(), StartsWith("опрос: "));

  // The poll sends the device code as a JSON object with a JSON content type.
  auto request = broker.requests().front();
  EXPECT_EQ(nlohmann::json::parse(request.body), nlohmann::json({{"device_code", "code-1"}}));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

// Numbers are kept untrimmed. A null name falls back to the number, and an empty name stays empty.
// The open date is trimmed, and one that is not a string becomes none. A blank close date is none.
// Entries with an empty, numeric or missing number are dropped. An object in place of the array
// gives an empty list.
TEST_F(BrokerServer, AccountListTable) {
  broker.get("/api/v1/accounts", {{200, R"({"accounts": [
      {"account_number": "40702810000000000001", "name": "Расчётный", "open_date": " 2020-01-15 ",
       "close_date": "  "},
      {"account_number": " 40702810000000000002 ", "name": null, "open_date": 20200115},
      {"account_number": "40702810000000000003", "name": ""},
      {"account_number": ""},
      {"account_number": 40702810000000000004},
      {"name": "без номера"}]})"},
                                  {200, R"({"accounts": {}})"},
                                  {401, "{}"}});
  auto c = client();
  auto accounts = c.accounts("token-1");
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_THAT(*accounts, ::testing::ElementsAre(
                             sber::Account{"40702810000000000001", "Расчётный", "2020-01-15", std::nullopt},
                             sber::Account{" 40702810000000000002 ", " 40702810000000000002 ", std::nullopt,
                                           std::nullopt},
                             sber::Account{"40702810000000000003", "", std::nullopt, std::nullopt}));
  auto empty = c.accounts("token-1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto refused = c.accounts("token-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "счета: брокер отклонил X-Api-Key (401)");

  // An account request carries both the bearer token and the key.
  auto request = broker.requests().front();
  EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(request.header("X-Api-Key"), "secret-key");
}

// Four threads each call status three times on their own copy of the client. The single scripted
// reply repeats, so all 12 calls must succeed.
TEST_F(BrokerServer, CopiesWorkOnSeveralThreads) {
  broker.get("/api/v1/status", {{200, R"({"service": "s"})"}});
  BrokerClient c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = c, &ok] {
      for (int i = 0; i < 3; ++i) ok += copy.status().has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);
}

}  // namespace
