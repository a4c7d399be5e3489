/*
 * Checks how the bank client is built and the helper functions it uses. It covers how the client
 * certificate is found, how its password is chosen, and why a certificate that fails to load is
 * kept as an error on the client instead of stopping construction. It covers which extra CA roots
 * are loaded from a folder or from the environment, and which of those failures are fatal. It also
 * checks how settings and the active profile fill the client's fields, and how error texts, bearer
 * headers and token replies are formed and read. Each ClientConstruction test gets its own
 * temporary program folder, with every variable the client reads cleared or pointed at nothing, so
 * the machine running the tests cannot change the results.
 */
#include "bank/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/certs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sber::Resp;
using sber::SberClient;
using test_support::KeyKind;
using test_support::TestCa;
using test_support::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The first two characters "{}" mark where the request label goes; mtls_text swaps them for the
// label to build the text a test expects.
const char* const MTLS_TEXT =
    "{}: банк требует клиентский TLS-сертификат (mTLS).\n"
    "Закажите сертификат в личном кабинете СберБизнес (раздел Sber API), сохраните файл как\n"
    "sber_cert.p12 рядом с программой и задайте пароль в SBER_CERT_PASSWORD.";

std::string mtls_text(const std::string& label) {
  std::string text = MTLS_TEXT;
  // substr(2) drops the "{}" mark, so the label "/x" gives "/x: банк требует..." followed by the
  // two line breaks that are counted at the end of StatusTexts.
  return label + text.substr(2);
}

// A program folder of its own and none of the client's environment variables set.
class ClientConstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable set on the test machine would otherwise point the client at a certificate,
    // password or CA that the test did not create.
    env.unset("SBER_CERT_PATH").unset("SBER_CERT_PASSWORD").unset("SBER_CA_DIR").unset("SBER_CA_CERT");
    // Both OpenSSL variables name paths inside the temporary folder that are never created, so no
    // certificate store of the machine is picked up through them.
    env.set("SSL_CERT_FILE", (tmp / "none.pem").string()).set("SSL_CERT_DIR", (tmp / "none").string());
    // The program folder exists at the start; tests that need it missing or rebuilt remove it
    // themselves.
    fs::create_directories(dir);
  }

  // build returns the Result so a test can check a fatal construction error; built throws the
  // error text, for tests where construction must succeed.
  Result<SberClient> build(const sber::Settings& settings = {}, std::optional<std::string> password = {}) {
    return SberClient::create(settings, password, dir);
  }

  SberClient built(const sber::Settings& settings = {}, std::optional<std::string> password = {}) {
    auto client = build(settings, std::move(password));
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
  }

  // tmp must be declared before dir, because members are initialised in declaration order and dir
  // is computed from tmp.
  test_support::TempDir tmp;
  fs::path dir = tmp / "program";
  test_support::ScopedEnv env;
  // A test CA that issues the client certificates and supplies the root certificates written into
  // the CA folders.
  TestCa ca;
};

// Only the last extension counts, compared without regard to case: "a.p12.bak" and "a.p12 " fail,
// and so does the bare word "p12", which has no extension at all.
TEST(CertificateFiles, ExtensionRule) {
  EXPECT_TRUE(sber::is_certificate_file("a.p12"));
  EXPECT_TRUE(sber::is_certificate_file("dir/a.PFX"));
  EXPECT_TRUE(sber::is_certificate_file("a.P12"));
  EXPECT_FALSE(sber::is_certificate_file("a.pem"));
  EXPECT_FALSE(sber::is_certificate_file("p12"));
  EXPECT_FALSE(sber::is_certificate_file("a.p12.bak"));
  EXPECT_FALSE(sber::is_certificate_file("a.p12 "));
}

TEST_F(ClientConstruction, CertificateSearch) {
  // An empty export password lets every found file open with no password given, which is why the
  // end of each case expects no cert_error.
  const std::string p12 = ca.issue_client("c").pkcs12("");
  struct Case {
    const char* name;
    std::vector<const char*> files;
    const char* env_path;  // SBER_CERT_PATH
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing", {}, nullptr, std::nullopt},
      {"two .p12 files", {"a.p12", "b.p12"}, nullptr, std::nullopt},
      {"a single PFX in capitals", {"Bank.PFX", "notes.txt"}, nullptr, "Bank.PFX"},
      {"sber_cert.pfx before another file", {"other.p12", "sber_cert.pfx"}, nullptr, "sber_cert.pfx"},
      {"sber_cert.p12 before sber_cert.pfx", {"sber_cert.pfx", "sber_cert.p12"}, nullptr, "sber_cert.p12"},
      {"SBER_CERT_PATH first", {"sber_cert.p12"}, "elsewhere.p12", "elsewhere.p12"},
  };
  // Expected choices: two plain .p12 files give no pick, a lone certificate file is taken whatever
  // its case, sber_cert.p12 beats sber_cert.pfx, both beat any other name, and SBER_CERT_PATH
  // beats the folder.
  for (const auto& c : cases) {
    // The folder is rebuilt for each case so files left by the previous case cannot take part in
    // the search.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* f : c.files) write_file(dir / f, p12);
    if (c.env_path) {
      // The file named by the variable lies outside the program folder, so only the variable can
      // lead the client to it.
      write_file(tmp / c.env_path, p12);
      env.set("SBER_CERT_PATH", (tmp / c.env_path).string());
    } else {
      env.unset("SBER_CERT_PATH");
    }
    SberClient client = built();
    if (!c.expected) {
      EXPECT_EQ(client.cert_path, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(client.cert_path) << c.name;
      EXPECT_EQ(client.cert_path->filename(), *c.expected) << c.name;
    }
    EXPECT_EQ(client.cert_error, std::nullopt) << c.name;
  }
}

TEST_F(ClientConstruction, MissingFolderMeansNoCertificate) {
  fs::remove_all(dir);
  SberClient client = built();
  EXPECT_EQ(client.cert_path, std::nullopt);
  EXPECT_EQ(client.cert_error, std::nullopt);
}

TEST_F(ClientConstruction, CertificateErrorsAreKeptAndDoNotStopTheClient) {
  auto client_cert = ca.issue_client("c");
  write_file(tmp / "right.p12", client_cert.pkcs12("right"));
  write_file(tmp / "cert-only.pem", client_cert.cert_pem());
  write_file(tmp / "cert-only", client_cert.cert_pem());
  const std::string missing = (tmp / "missing.p12").string();
  struct Case {
    std::string path;
    std::string error_start;
    std::string error_end;
  } cases[] = {
      {missing, "не удалось прочитать сертификат " + missing + ": No such file or directory", ""},
      {(tmp / "right.p12").string(), "не удалось открыть PKCS#12 " + (tmp / "right.p12").string() + ": ",
       ". Задайте пароль в переменной SBER_CERT_PASSWORD."},
      {(tmp / "cert-only.pem").string(),
       "не удалось разобрать PEM-сертификат " + (tmp / "cert-only.pem").string() +
           " (нужны cert+key): в PEM-тексте нет закрытого ключа",
       ""},
      {(tmp / "cert-only").string(),
       "не удалось разобрать PEM-сертификат " + (tmp / "cert-only").string() + " (нужны cert+key): ", ""},
  };
  for (const auto& c : cases) {
    env.set("SBER_CERT_PATH", c.path);
    // The password "wrong" opens none of these files; the client must still be built, keeping the
    // path, the error and no TLS identity.
    SberClient client = built({}, "wrong");
    EXPECT_EQ(client.cert_path, fs::path(c.path));
    ASSERT_TRUE(client.cert_error) << c.path;
    EXPECT_THAT(*client.cert_error, StartsWith(c.error_start));
    EXPECT_THAT(*client.cert_error, EndsWith(c.error_end));
    EXPECT_FALSE(client.http.options().identity) << c.path;
  }
  env.set("SBER_CERT_PATH", (tmp / "right.p12").string());
  // The PKCS#12 case also carries the OpenSSL reason text; here that text is a failed MAC check
  // caused by the wrong password.
  EXPECT_THAT(*built({}, "wrong").cert_error, HasSubstr("mac verify failure"));
}

TEST_F(ClientConstruction, PasswordComesFromTheCallerThenTheEnvironment) {
  write_file(dir / "sber_cert.p12", ca.issue_client("c").pkcs12("env-pass"));
  env.set("SBER_CERT_PASSWORD", "env-pass");
  // No password from the caller and an empty one both fall back to SBER_CERT_PASSWORD.
  EXPECT_EQ(built({}, std::nullopt).cert_error, std::nullopt);
  EXPECT_EQ(built({}, "").cert_error, std::nullopt) << "an empty password given falls back to the variable";
  EXPECT_TRUE(built({}, "typed").cert_error) << "a typed password wins";
  // A certificate that failed to open leaves the HTTP options without an identity instead of a
  // partial one.
  EXPECT_TRUE(built({}, "typed").http.options().identity == std::nullopt);

  // A file exported with an empty password opens even with the variable unset.
  write_file(dir / "sber_cert.p12", ca.issue_client("c").pkcs12(""));
  env.unset("SBER_CERT_PASSWORD");
  SberClient open = built();
  EXPECT_EQ(open.cert_error, std::nullopt);
  EXPECT_TRUE(open.http.options().identity);
}

TEST_F(ClientConstruction, PemCertificateWithItsKeyIsAnIdentity) {
  auto rsa = ca.issue_client("rsa", KeyKind::Rsa);
  // One PEM file holds the certificate, a traditional-format RSA key and the CA certificate; the
  // certificate after the key becomes the single chain entry checked below.
  write_file(dir / "client.pem", rsa.cert_pem() + rsa.key_traditional_pem() + ca.cert_pem());
  env.set("SBER_CERT_PATH", (dir / "client.pem").string());
  SberClient client = built();
  EXPECT_EQ(client.cert_error, std::nullopt);
  ASSERT_TRUE(client.http.options().identity);
  EXPECT_EQ(client.http.options().identity->chain().size(), 1u);
}

TEST_F(ClientConstruction, ExtraRootsFromTheCertsFolder) {
  TestCa second("second CA");
  // Expected count 4: the CRT file (extension in capitals), the DER file, and both certificates of
  // the bundle. The same CA counted twice is not merged.
  write_file(dir / "certs/ROOT.CRT", ca.cert_pem());
  write_file(dir / "certs/second.der", second.cert_der());
  write_file(dir / "certs/bundle.pem", ca.cert_pem() + second.cert_pem());
  // A certificate with a broken base64 body and a truncated file are skipped without failing
  // construction.
  write_file(dir / "certs/broken.cer", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  write_file(dir / "certs/short.pem", "-----BEGIN");
  // A .txt file is ignored by its extension even though it holds a valid PEM certificate.
  write_file(dir / "certs/readme.txt", ca.cert_pem());
  EXPECT_EQ(built().http.options().extra_roots.size(), 4u) << "CRT, DER and the two of the bundle";
}

TEST_F(ClientConstruction, CrtInCapitalsCountsAndATextFileDoesNot) {
  write_file(dir / "certs/ROOT.CRT", ca.cert_pem());
  write_file(dir / "certs/notes.txt", "hello");
  EXPECT_EQ(built().http.options().extra_roots.size(), 1u);
}

TEST_F(ClientConstruction, CaFolderFromTheEnvironment) {
  write_file(dir / "certs/a.pem", ca.cert_pem());
  write_file(tmp / "other/b.pem", ca.cert_pem());
  write_file(tmp / "other/c.pem", ca.cert_pem());
  // SBER_CA_DIR replaces the program's certs folder, so a.pem is not counted and only the two
  // files of the other folder are.
  env.set("SBER_CA_DIR", (tmp / "other").string());
  EXPECT_EQ(built().http.options().extra_roots.size(), 2u);

  env.set("SBER_CA_DIR", (tmp / "other/b.pem").string());
  auto file_not_folder = build();
  ASSERT_TRUE(file_not_folder) << file_not_folder.error();
  EXPECT_TRUE(file_not_folder->http.options().extra_roots.empty()) << "a file instead of a folder is skipped";

  // A CA folder that does not exist is not an error.
  env.set("SBER_CA_DIR", (tmp / "missing").string());
  EXPECT_TRUE(build());
}

TEST_F(ClientConstruction, UnlistableCaFolderIsFatal) {
  // The permission check does not stop root, so the listing would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  fs::create_directories(dir / "certs");
  fs::permissions(dir / "certs", fs::perms::none);
  auto client = build();
  // Rights are restored before the assertion, because a failed ASSERT returns at once and would
  // leave the temporary folder undeletable.
  fs::permissions(dir / "certs", fs::perms::owner_all);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "не удалось прочитать папку CA " + (dir / "certs").string() + ": Permission denied");
}

TEST_F(ClientConstruction, CaCertificateFromTheEnvironment) {
  write_file(tmp / "ca.pem", ca.cert_pem());
  env.set("SBER_CA_CERT", (tmp / "ca.pem").string());
  EXPECT_EQ(built().http.options().extra_roots.size(), 1u);

  const std::string missing = (tmp / "missing.pem").string();
  env.set("SBER_CA_CERT", missing);
  auto unreadable = build();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "не удалось прочитать CA-сертификат " + missing + ": No such file or directory");

  write_file(tmp / "ca.der", ca.cert_der());
  env.set("SBER_CA_CERT", (tmp / "ca.der").string());
  // Unlike the folder, SBER_CA_CERT accepts PEM only: a DER file is a fatal parse error, and its
  // text carries a reason after the prefix.
  auto der = build();
  ASSERT_FALSE(der);
  EXPECT_THAT(der.error(), StartsWith("не удалось разобрать CA-сертификат: "));
  EXPECT_GT(der.error().size(), std::string("не удалось разобрать CA-сертификат: ").size());
}

TEST_F(ClientConstruction, FieldsFromTheSettings) {
  sber::Settings settings;
  // An empty auth_url falls back to DEFAULT_AUTH_URL, and the default sandbox setting selects
  // TEST_API_BASE.
  settings.auth_url = "";
  settings.redirect_uri = "http://127.0.0.1:8080/cb";
  settings.scope = "openid";
  settings.authorize_path = "/authorize";
  sber::Profile second;
  second.client_id = " 12345 ";
  second.client_secret = "s3cret";
  second.access_token = "  token-2 \n";
  second.refresh_token = "   ";
  settings.profiles.push_back(second);
  settings.active_profile = 1;

  SberClient client = built(settings);
  EXPECT_EQ(client.auth_url, sber::DEFAULT_AUTH_URL);
  EXPECT_EQ(client.api_base, sber::TEST_API_BASE);
  EXPECT_EQ(client.client_id, " 12345 ");
  EXPECT_EQ(client.client_secret, "s3cret");
  EXPECT_EQ(client.redirect_uri, "http://127.0.0.1:8080/cb");
  EXPECT_EQ(client.scope, "openid");
  EXPECT_EQ(client.authorize_path, "/authorize");
  // Tokens are trimmed while client_id keeps its spaces; a refresh token of blanks alone becomes
  // nullopt.
  EXPECT_EQ(client.tokens, (Resp{"token-2", std::nullopt, std::nullopt}));
  EXPECT_EQ(sber::bearer_headers(client.require_tokens()->access_token),
            (platform::http::Headers{{"Authorization", "Bearer token-2"}}));

  settings.sandbox = false;
  settings.auth_url = "https://auth.example:9443";
  settings.profiles[1].refresh_token = " r ";
  settings.active_profile = 7;  // out of range: the default profile
  // Index 7 is past the two profiles, so the first profile is used: the built-in client id and no
  // tokens.
  client = built(settings);
  EXPECT_EQ(client.api_base, sber::PRODUCTION_API_BASE);
  EXPECT_EQ(client.auth_url, "https://auth.example:9443");
  EXPECT_EQ(client.client_id, sber::BUILTIN_CLIENT_ID);
  EXPECT_FALSE(client.has_tokens());

  settings.active_profile = 1;
  // The refresh token " r " of the selected profile is trimmed to "r".
  EXPECT_EQ(built(settings).tokens.refresh_token, "r");
}

TEST_F(ClientConstruction, BlankTokenIsNoLogin) {
  sber::Settings settings;
  // An access token of blanks and a tab counts as absent, the same as an empty one.
  settings.profiles[0].access_token = " \t ";
  SberClient client = built(settings);
  EXPECT_FALSE(client.has_tokens());
  ASSERT_FALSE(client.require_tokens());
  EXPECT_EQ(client.require_tokens().error(),
            "токены не заданы — вставьте access_token из ЛК Sber API или пройдите авторизацию.");
  EXPECT_FALSE(client.accounts());
  // Calls that need a login return exactly the require_tokens error text.
  EXPECT_EQ(client.accounts().error(), client.require_tokens().error());
  EXPECT_EQ(client.user_info().error(), client.require_tokens().error());
}

TEST(BearerHeaders, InvalidValueGivesNoHeader) {
  EXPECT_EQ(sber::bearer_headers("abc"), (platform::http::Headers{{"Authorization", "Bearer abc"}}));
  // A value with a line break or a DEL byte produces no header map at all, not one with the value
  // cut short.
  EXPECT_TRUE(sber::bearer_headers("a\nb").empty());
  EXPECT_TRUE(sber::bearer_headers(std::string("a\x7f")).empty());
}

TEST(BankErrors, StatusTexts) {
  auto reply = [](int status, std::string body) {
    platform::http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // A 403 is recognised by a phrase in its body, while 495 gives the mutual-TLS text whatever the
  // body says.
  EXPECT_EQ(sber::bank_status_error("/x", reply(403, "<center>No required SSL certificate was sent</center>")),
            mtls_text("/x"));
  EXPECT_EQ(sber::bank_status_error("/x", reply(495, "anything")), mtls_text("/x"));
  EXPECT_EQ(sber::bank_status_error("/x", reply(500, "boom")), "/x: HTTP 500 Internal Server Error boom");
  // The body follows the status text after one space, so an empty body leaves a trailing space.
  EXPECT_EQ(sber::bank_status_error("/x", reply(404, "")), "/x: HTTP 404 Not Found ");
  // A code with no known reason phrase gets "<unknown status code>".
  EXPECT_EQ(sber::bank_status_error("/x", reply(499, "?")), "/x: HTTP 499 <unknown status code> ?");
  EXPECT_EQ(sber::get_send_error("/p", "Connection refused"), "GET /p: Connection refused");
  EXPECT_EQ(sber::bank_json_error("/p", "parse error"), "/p: parse error");
  const std::string three_lines = mtls_text("/x");
  EXPECT_EQ(std::count(three_lines.begin(), three_lines.end(), '\n'), 2);
}

// A body can make no line of its own in the text, nor bring a terminal code, nor make it long; the mutual-TLS text
// keeps its own three lines.
TEST(BankErrors, TheBodyIsQuotedAsOneShortLine) {
  platform::http::Response r;
  r.status = 500;
  r.body = "oops\r\nИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1\x1b[2J\x07";
  r.body += '\0';
  // Control bytes, including the NUL added on its own because it cannot sit inside the string
  // literal, are written as \r, \n and \x escapes; the Cyrillic text is kept as it is.
  EXPECT_EQ(sber::bank_status_error("/x", r),
            "/x: HTTP 500 Internal Server Error oops\\r\\nИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1"
            "\\x1b[2J\\x07\\x00");
  // A 10 MiB body is cut to its first 500 bytes followed by an ellipsis.
  r.body = std::string(10 << 20, 'x');
  EXPECT_EQ(sber::bank_status_error("/x", r), "/x: HTTP 500 Internal Server Error " + std::string(500, 'x') + "…");
  // The certificate phrase gives the mutual-TLS text even with status 500, and the escape bytes
  // after it do not reach that text.
  r.body = "No required SSL certificate\n\x1b[2J";
  EXPECT_EQ(sber::bank_status_error("/x", r), mtls_text("/x"));
}

TEST(TokenReply, StrictReading) {
  // Fields other than the three read are ignored, and expires_in is read as a whole number of
  // seconds.
  EXPECT_EQ(Resp::deserialize(R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600,
                                  "token_type": "Bearer", "id_token": "x"})"),
            (Resp{"a", "r", 3600}));
  // An explicit null for an optional field reads the same as the field being absent.
  EXPECT_EQ(Resp::deserialize(R"({"access_token": "a", "refresh_token": null, "expires_in": null})"),
            (Resp{"a", std::nullopt, std::nullopt}));
  // An empty access_token is accepted when reading; it is only later that blank tokens count as no
  // login.
  EXPECT_EQ(Resp::deserialize(R"({"access_token": ""})"), (Resp{"", std::nullopt, std::nullopt}));
  // Rejected: no access_token or one that is not a string, a repeated key, an expires_in that is
  // negative, fractional or quoted, a refresh_token that is not a string, a top-level array, empty
  // text and cut-off JSON.
  for (const char* bad : {R"({"refresh_token": "r"})", R"({"access_token": 1})", R"({"access_token": null})",
                          R"({"access_token": "a", "access_token": "b"})", R"({"access_token": "a", "expires_in": -1})",
                          R"({"access_token": "a", "expires_in": 1.5})", R"({"access_token": "a", "expires_in": "60"})",
                          R"({"access_token": "a", "refresh_token": 5})", R"(["access_token"])", "", "{"}) {
    auto r = Resp::deserialize(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty()) << bad;
  }
  EXPECT_THAT(Resp::deserialize(R"({"access_token": "a", "access_token": "b"})").error(), HasSubstr("повторяется"));
}

}  // namespace
