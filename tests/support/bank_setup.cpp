/*
 * Prepares the environment for the bank-client tests. unset_bank_variables clears the bank
 * variables, and isolate_bank_environment also clears the proxy variables, trusts only keys/ca.pem
 * and sends HTTPS through proxy_url. BankSetup writes the client certificate and the CA into its
 * temporary folder and points the environment at them. client() then builds a client from the
 * default settings and aims both base addresses at the fake bank, which must be started before
 * requests are made.
 */
#include "support/bank_setup.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test_support {

void unset_bank_variables(ScopedEnv& env) {
  for (const char* name : {"SBER_CLIENT_ID", "SBER_CLIENT_SECRET", "SBER_REDIRECT_URI", "SBER_SCOPE", "SBER_AUTH_URL",
                           "SBER_SANDBOX", "SBER_CERT_PATH", "SBER_CERT_PASSWORD", "SBER_CA_DIR", "SBER_CA_CERT"})
    env.unset(name);
}

void isolate_bank_environment(ScopedEnv& env, const std::filesystem::path& keys, const std::string& proxy_url) {
  unset_bank_variables(env);
  // Both spellings of each proxy variable are removed, so only the https_proxy set below can route
  // the traffic.
  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) env.unset(name);
  // SSL_CERT_FILE and SSL_CERT_DIR name paths inside keys that hold no roots, so the test CA stays
  // the only trusted one.
  env.set("SBER_CA_CERT", (keys / "ca.pem").string())
      .set("SSL_CERT_FILE", (keys / "no-system-roots.pem").string())
      .set("SSL_CERT_DIR", (keys / "no-system-roots").string())
      .set("https_proxy", proxy_url);
}

// client_cert and bank are built from ca in their initializers, so ca must stay declared before
// both.
BankSetup::BankSetup(ClientCerts mode) : client_cert(ca.issue_client(CLIENT_CERT_CN)), bank(ca, mode) {
  std::filesystem::create_directories(program_dir());
  write_file(program_dir() / "sber_cert.p12", client_cert.pkcs12(CLIENT_CERT_PASSWORD));
  write_file(ca_file(), ca.cert_pem());
  // Paths are set after the files are written, and SBER_CERT_PATH and SBER_CA_DIR are unset so no
  // other location overrides them.
  env.unset("SBER_CERT_PATH")
      .unset("SBER_CA_DIR")
      .set("SBER_CERT_PASSWORD", CLIENT_CERT_PASSWORD)
      .set("SBER_CA_CERT", ca_file().string())
      .set("SSL_CERT_FILE", (dir / "no-system-roots.pem").string())
      .set("SSL_CERT_DIR", (dir / "no-system-roots").string());
}

sber::Settings BankSetup::settings(const std::string& access_token) const {
  sber::Settings settings;
  // Relies on the default Settings holding at least one profile.
  settings.profiles.front().access_token = access_token;
  return settings;
}

sber::SberClient BankSetup::client(const std::string& access_token) const {
  auto client = sber::SberClient::create(settings(access_token), std::nullopt, program_dir());
  // A failed creation throws, carrying the error text; a leftover certificate error only fails the
  // test and the client is still returned.
  if (!client) throw std::runtime_error("bank client: " + client.error());
  EXPECT_EQ(client->cert_error, std::nullopt);
  // Both addresses are overwritten after creation, whatever the settings held.
  client->api_base = bank.base_url();
  client->auth_url = bank.base_url();
  return std::move(*client);
}

}  // namespace test_support
