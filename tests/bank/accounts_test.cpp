// The account list and the user info against the fake bank, over real mutual TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bank/client.h"
#include "support/bank_setup.h"

namespace {

using sber::Account;
using sber::SberClient;
using test_support::BankSetup;
using test_support::ClientCerts;
using test_support::Reply;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Version one is asked first; version two only as a fallback.
constexpr const char* V1 = "/fintech/api/v1/client-info";
constexpr const char* V2 = "/fintech/api/v2/client-info";
constexpr const char* ACCOUNTS = R"({"accounts": [{"accountNumber": "40702810000000000001", "alias": "Основной"}]})";
// What ACCOUNTS parses to: the alias is the label and there are no dates.
const Account FIRST{"40702810000000000001", "Основной", std::nullopt, std::nullopt};

// The label, the request's path, prefixes the three-line certificate text.
std::string mtls_text(const std::string& label) {
  return label +
         ": банк требует клиентский TLS-сертификат (mTLS).\n"
         "Закажите сертификат в личном кабинете СберБизнес (раздел Sber API), сохраните файл как\n"
         "sber_cert.p12 рядом с программой и задайте пароль в SBER_CERT_PASSWORD.";
}

// A reply whose connection breaks off in the middle of the body: the request cannot be received.
void broken_reply(const httplib::Request&, httplib::Response& res) {
  // Declares a 1000-byte body but the provider fails at once, so the client gets a transport
  // failure rather than an HTTP status.
  res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
}

TEST(BankAccounts, MutualTlsWithTheCertificateNextToTheProgram) {
  BankSetup setup;
  setup.bank.get(V1, {{200, ACCOUNTS}});
  setup.bank.start();
  // The token's surrounding spaces are trimmed before it goes into the Bearer header.
  auto accounts = setup.client("  tok-1  ").accounts();
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_THAT(*accounts, ElementsAre(FIRST));
  auto request = setup.bank.requests().back();
  EXPECT_EQ(request.client_cn, test_support::CLIENT_CERT_CN);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
  EXPECT_TRUE(setup.bank.requests_to(V2).empty());
}

TEST(BankAccounts, VersionOneNotFoundFallsBackToVersionTwo) {
  BankSetup setup;
  setup.bank.get(V1, {{404, "no such path", "text/plain"}});
  setup.bank.get(V2, {{200, ACCOUNTS}});
  setup.bank.start();
  auto accounts = setup.client().accounts();
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_THAT(*accounts, ElementsAre(FIRST));
}

// A 500 is final: the error reads path, status, reason and body, and version two is never asked.
TEST(BankAccounts, ServerErrorStopsWithoutVersionTwo) {
  BankSetup setup;
  setup.bank.get(V1, {{500, "internal", "text/plain"}});
  setup.bank.get(V2, {{200, ACCOUNTS}});
  setup.bank.start();
  auto accounts = setup.client().accounts();
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error(), std::string(V1) + ": HTTP 500 Internal Server Error internal");
  EXPECT_TRUE(setup.bank.requests_to(V2).empty());
}

// A transport failure on version one also falls back; the error reported is version two's, its
// empty body leaving a trailing space.
TEST(BankAccounts, UnreachableVersionOneThenNotFoundGivesTheLastError) {
  BankSetup setup;
  setup.bank.get(V1, broken_reply);
  setup.bank.get(V2, {{404, "", "text/plain"}});
  setup.bank.start();
  auto accounts = setup.client().accounts();
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error(), std::string(V2) + ": HTTP 404 Not Found ");
  EXPECT_EQ(setup.bank.requests_to(V1).size(), 1u);
}

TEST(BankAccounts, ConnectionRefusedOnBothVersions) {
  BankSetup setup;
  setup.bank.start();
  SberClient client = setup.client();
  int port;
  {
    // The server is started and destroyed, so its port is left with no listener.
    test_support::FakeServer gone;
    gone.start();
    port = gone.port();
  }
  client.api_base = "https://127.0.0.1:" + std::to_string(port);
  auto accounts = client.accounts();
  ASSERT_FALSE(accounts);
  // Transport errors are prefixed "GET path:", HTTP errors only "path:"; this names version two,
  // the last one tried.
  EXPECT_THAT(accounts.error(), StartsWith("GET /fintech/api/v2/client-info: "));
}

TEST(BankAccounts, ReplyShapes) {
  BankSetup setup;
  // The three replies are served in turn to the three calls below.
  setup.bank.get(V1, {{200, R"({"accounts": {"accountNumber": "1"}})"},
                      {200, R"({"claims": {"accounts": [{"number": " 2 ", "currency": "RUB"}]}})"},
                      {200, "<html>not json</html>", "text/html"}});
  setup.bank.start();
  SberClient client = setup.client();
  auto object = client.accounts();
  ASSERT_TRUE(object) << object.error();
  EXPECT_THAT(*object, IsEmpty());
  auto claims = client.accounts();
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_THAT(*claims, ElementsAre(Account{"2", "2 (RUB)", std::nullopt, std::nullopt}));
  auto html = client.accounts();
  ASSERT_FALSE(html);
  EXPECT_THAT(html.error(), StartsWith(std::string(V1) + ": "));
  EXPECT_TRUE(setup.bank.requests_to(V2).empty()) << "unreadable JSON is not a reason to try version 2";
}

// With no certificate file, cert_path stays unset and requests go without a client certificate,
// which the fake bank answers with a 400 page the client recognises.
TEST(BankMutualTls, NoCertificateGivesTheThreeLineText) {
  BankSetup setup;
  std::filesystem::remove(setup.program_dir() / "sber_cert.p12");
  setup.bank.get(V1, {{200, ACCOUNTS}});
  setup.bank.start();
  auto client = sber::SberClient::create(setup.settings(), std::nullopt, setup.program_dir());
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->cert_path, std::nullopt);
  client->api_base = setup.bank.base_url();
  auto accounts = client->accounts();
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error(), mtls_text(V1)) << "nginx's 400 page carries the marker";
  EXPECT_TRUE(setup.bank.requests_to(V2).empty());
}

// A wrong password from the environment leaves cert_error set and no identity, giving the same
// certificate text.
TEST(BankMutualTls, WrongPasswordLeavesNoIdentity) {
  BankSetup setup;
  setup.env.set("SBER_CERT_PASSWORD", "wrong");
  setup.bank.get(V1, {{200, ACCOUNTS}});
  setup.bank.start();
  auto client = sber::SberClient::create(setup.settings(), std::nullopt, setup.program_dir());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->cert_error);
  client->api_base = setup.bank.base_url();
  EXPECT_EQ(client->accounts().error(), mtls_text(V1));

  auto typed = sber::SberClient::create(setup.settings(), test_support::CLIENT_CERT_PASSWORD, setup.program_dir());
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->cert_error, std::nullopt) << "the password typed in the window wins";
  typed->api_base = setup.bank.base_url();
  EXPECT_TRUE(typed->accounts());
}

// Status 495 is also mapped to the certificate text.
TEST(BankMutualTls, Status495GivesTheThreeLineText) {
  BankSetup setup;
  setup.bank.get(V1, {{495, "certificate error", "text/plain"}});
  setup.bank.start();
  EXPECT_EQ(setup.client().accounts().error(), mtls_text(V1));
}

// In Required mode the handshake itself fails, so no request reaches the bank and the error is
// transport-style for version two.
TEST(BankMutualTls, HandshakeRefusedWithoutCertificate) {
  BankSetup setup(ClientCerts::Required);
  std::filesystem::remove(setup.program_dir() / "sber_cert.p12");
  setup.bank.get(V1, {{200, ACCOUNTS}});
  setup.bank.get(V2, {{200, ACCOUNTS}});
  setup.bank.start();
  auto client = sber::SberClient::create(setup.settings(), std::nullopt, setup.program_dir());
  ASSERT_TRUE(client);
  client->api_base = setup.bank.base_url();
  auto accounts = client->accounts();
  ASSERT_FALSE(accounts);
  EXPECT_THAT(accounts.error(), StartsWith("GET /fintech/api/v2/client-info: "));
  EXPECT_TRUE(setup.bank.requests().empty()) << "no request got through";
}

// A PEM file holding certificate and PKCS#8 key, named by SBER_CERT_PATH, serves as the identity.
TEST(BankMutualTls, PemCertificateWithKeyServesLikePkcs12) {
  BankSetup setup(ClientCerts::Required);
  std::filesystem::remove(setup.program_dir() / "sber_cert.p12");
  write_file(setup.dir / "client.pem", setup.client_cert.cert_pem() + setup.client_cert.key_pkcs8_pem());
  setup.env.set("SBER_CERT_PATH", (setup.dir / "client.pem").string());
  setup.bank.get(V1, {{200, ACCOUNTS}});
  setup.bank.start();
  auto accounts = setup.client().accounts();
  ASSERT_TRUE(accounts) << accounts.error();
  EXPECT_EQ(setup.bank.requests().back().client_cn, test_support::CLIENT_CERT_CN);
}

// Without SBER_CA_CERT and with no certs folder, the bank's certificate is not trusted; a DER root
// in certs next to the program fixes that.
TEST(BankTrust, CaFromTheCertsFolderOrNone) {
  BankSetup setup;
  setup.env.unset("SBER_CA_CERT");
  setup.bank.get(V1, {{200, ACCOUNTS}});
  setup.bank.start();
  auto untrusted = sber::SberClient::create(setup.settings(), std::nullopt, setup.program_dir());
  ASSERT_TRUE(untrusted);
  untrusted->api_base = setup.bank.base_url();
  auto refused = untrusted->accounts();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("GET /fintech/api/v2/client-info: "));
  EXPECT_THAT(refused.error(), HasSubstr("certificate"));

  write_file(setup.program_dir() / "certs/bank-root.der", setup.ca.cert_der());
  EXPECT_TRUE(setup.client().accounts());
}

TEST(BankTrust, CaFolderFromTheEnvironment) {
  BankSetup setup;
  setup.env.unset("SBER_CA_CERT").set("SBER_CA_DIR", (setup.dir / "roots").string());
  write_file(setup.dir / "roots/ROOT.CRT", setup.ca.cert_pem());
  setup.bank.get(V1, {{200, ACCOUNTS}});
  setup.bank.start();
  EXPECT_TRUE(setup.client().accounts());
}

// --- user info ---

constexpr const char* USER_INFO = "/ic/sso/api/v2/oauth/user-info";

// Eight replies, one per call. The first traces the join: blank OrgName is skipped for
// orgShortName, and "Иванов Иван" comes from lastName and firstName, dropping the numeric
// middleName. Later replies fall back to name, position, then trimmed email (blank sub and numeric
// sid2 skipped), then a fixed text for replies with no name, arrays included.
TEST(BankUserInfo, DisplayNameRules) {
  BankSetup setup;
  setup.bank.get(USER_INFO,
                 {{200, R"({"OrgName": " ", "orgShortName": "ООО Ромашка", "lastName": " Иванов ",
                            "firstName": "Иван", "middleName": 7})"},
                  {200, R"({"orgName": "ООО Ромашка"})"},
                  {200, R"({"lastName": "", "name": " Пётр ", "userPosition": "директор"})"},
                  {200, R"({"userPosition": "директор", "sub": "s"})"},
                  {200, R"({"sub": " ", "sid2": 5, "email": " user@example.com "})"},
                  {200, R"({"accounts": [{"accountNumber": "1"}], "claims": {"accounts": [{"accountNumber": "2"}]}})"},
                  {200, R"([1, 2])"},
                  {200, R"({"orgName": "ООО \u202eРомашка\u001b]0;t\u0007", "lastName": "Иванов\nИТОГО"})"}});
  setup.bank.start();
  SberClient client = setup.client();
  const char* names[] = {"ООО Ромашка — Иванов Иван", "ООО Ромашка", "Пётр", "директор", "user@example.com",
                         "аккаунт СберБизнес ID", "аккаунт СберБизнес ID",
                         "ООО \uFFFDРомашка\uFFFD]0;t\uFFFD — Иванов\uFFFDИТОГО"};
  for (const char* expected : names) {
    auto info = client.user_info();
    ASSERT_TRUE(info) << expected << ": " << info.error();
    EXPECT_EQ(info->first, expected);
  }
  // Without a token given, the client sends the setup's default one.
  EXPECT_EQ(setup.bank.requests().front().header("Authorization"), "Bearer test-token");
}

TEST(BankUserInfo, AccountsOfTheReply) {
  BankSetup setup;
  setup.bank.get(USER_INFO, {{200, R"({"sub": "x", "claims": {"accounts": [{"accountNumber": "2", "openDate": "2021-02-03"}]}})"}});
  setup.bank.start();
  auto info = setup.client().user_info();
  ASSERT_TRUE(info) << info.error();
  // Accounts inside the user info's claims come back as the pair's second part, with the open date
  // kept.
  EXPECT_THAT(info->second, ElementsAre(Account{"2", "2", "2021-02-03", std::nullopt}));
}

// The user-info paths are tried in turn on the authorization server: 404 moves on, while 401 stops
// with its error.
TEST(BankUserInfo, PathsInTurnOnTheAuthorizationServer) {
  BankSetup setup;
  setup.bank.get("/ic/sso/api/v2/oauth/user-info", {{404}});
  setup.bank.get("/ic/sso/api/v1/oauth/user-info", {{401, "unauthorized", "text/plain"}});
  setup.bank.get("/fintech/api/v1/oauth/user-info", {{200, R"({"sub": "x"})"}});
  setup.bank.start();
  SberClient client = setup.client();
  client.api_base = "https://127.0.0.1:1";  // the API host plays no part
  auto info = client.user_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "/ic/sso/api/v1/oauth/user-info: HTTP 401 Unauthorized unauthorized");
  EXPECT_TRUE(setup.bank.requests_to("/fintech/api/v1/oauth/user-info").empty());
}

// The first two paths and the last are unregistered and answer 404, while the third breaks off;
// all four are asked, and the error reported is the last path's 404.
TEST(BankUserInfo, AllFourPathsNotFound) {
  BankSetup setup;
  setup.bank.get("/fintech/api/v1/oauth/user-info", broken_reply);
  setup.bank.start();
  auto info = setup.client().user_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "/fintech/api/v2/oauth/user-info: HTTP 404 Not Found ");
  EXPECT_EQ(setup.bank.requests().size(), 4u);
}

}  // namespace
