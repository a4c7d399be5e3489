#pragma once
// Everything a test of the bank client needs, set up as a user would: a program folder holding the client
// certificate sber_cert.p12 (from the test CA, password in SBER_CERT_PASSWORD), the test CA trusted through
// SBER_CA_CERT, and the fake bank serving with a certificate from the same CA.
//
//   test_support::BankSetup setup;
//   setup.bank.get("/fintech/api/v1/client-info", {{200, R"({"accounts": []})"}});
//   setup.bank.start();
//   sber::SberClient client = setup.client();       // both base addresses point at the fake bank
//   auto accounts = client.accounts();
//
// The system's own roots are left out (SSL_CERT_FILE and SSL_CERT_DIR point at nothing): only the test CA is
// trusted, and no client spends time reading the system bundle.

#include <filesystem>
#include <string>

#include "bank/client.h"
#include "store/bank_settings.h"
#include "support/certs.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace test_support {

// Unsets every SBER_ variable the bank settings and the bank client read, so that the machine's own stay out.
void unset_bank_variables(ScopedEnv& env);

// The environment of a bank client built from the settings, as the window builds it: none of the bank's or the
// proxy's variables of the machine, the test CA (ca.pem in keys) as the only trusted root, and the bank's hosts
// reached through the loopback tunnel at proxy_url.
void isolate_bank_environment(ScopedEnv& env, const std::filesystem::path& keys, const std::string& proxy_url);

inline constexpr const char* CLIENT_CERT_PASSWORD = "test-password";
inline constexpr const char* CLIENT_CERT_CN = "ООО Ромашка";

class BankSetup {
 public:
  explicit BankSetup(ClientCerts mode = ClientCerts::Optional);

  // <temp>/program: the program folder with sber_cert.p12.
  std::filesystem::path program_dir() const { return dir / "program"; }
  // <temp>/test-ca.pem, named by SBER_CA_CERT.
  std::filesystem::path ca_file() const { return dir / "test-ca.pem"; }

  // Default settings whose active profile holds the access token.
  sber::Settings settings(const std::string& access_token = "test-token") const;
  // SberClient::create from those settings in the program folder, then api_base and auth_url set to the fake
  // bank (start it first). Fails the test when the construction fails or leaves a certificate error.
  sber::SberClient client(const std::string& access_token = "test-token") const;

  TempDir dir;
  ScopedEnv env;
  TestCa ca;
  TestCert client_cert;
  FakeBank bank;
};

}  // namespace test_support
