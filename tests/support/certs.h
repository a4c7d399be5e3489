#pragma once
// Certificates made by the tests themselves: a test CA that issues server and client certificates, written out
// in every form a user might hand the program (PEM, DER, PKCS#8, PKCS#1/SEC1, PKCS#12 with a password).
//
//   test_support::TestCa ca;
//   auto server = ca.issue_server();            // localhost, 127.0.0.1 and ::1
//   auto client = ca.issue_client("ООО Ромашка");
//   write_file(dir / "client.p12", client.pkcs12("secret"));
//
// Trusting the CA: hand ca.cert_pem() to the code under test, or set SSL_CERT_FILE to a file holding it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace test_support {

enum class KeyKind { Ec, Rsa };  // EC P-256 is quick to make; RSA 2048 where a PKCS#1 key is wanted

// One certificate with its private key.
class TestCert {
 public:
  TestCert(std::shared_ptr<x509_st> cert, std::shared_ptr<evp_pkey_st> key) : cert_(cert), key_(key) {}

  std::string cert_pem() const;
  std::string cert_der() const;
  // "PRIVATE KEY" (PKCS#8, unencrypted).
  std::string key_pkcs8_pem() const;
  // "RSA PRIVATE KEY" (PKCS#1) for an RSA key, "EC PRIVATE KEY" (SEC1) for an EC key.
  std::string key_traditional_pem() const;
  // A PKCS#12 archive with the certificate and key under the password. `legacy` uses the RC2/3DES encryption of
  // older tools instead of OpenSSL 3's AES.
  std::string pkcs12(std::string_view password, bool legacy = false) const;
  // The certificate's subject common name.
  std::string common_name() const;

  x509_st* cert() const { return cert_.get(); }
  evp_pkey_st* key() const { return key_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
  std::shared_ptr<evp_pkey_st> key_;
};

class TestCa {
 public:
  explicit TestCa(std::string_view common_name = "ledger-hauler test CA");

  const TestCert& root() const { return root_; }
  std::string cert_pem() const { return root_.cert_pem(); }
  std::string cert_der() const { return root_.cert_der(); }

  // A server certificate for the given host names and IP addresses.
  TestCert issue_server(const std::vector<std::string>& hosts = {"localhost", "127.0.0.1", "::1"},
                        KeyKind kind = KeyKind::Ec) const;
  // A client certificate (extended key usage clientAuth) with that common name.
  TestCert issue_client(std::string_view common_name, KeyKind kind = KeyKind::Ec) const;

 private:
  TestCert issue(std::string_view common_name, const std::vector<std::string>& hosts, bool server,
                 KeyKind kind) const;
  TestCert root_;
};

// Writes a whole file, creating its folder; fails the calling test on error.
void write_file(const std::filesystem::path& path, std::string_view data);

}  // namespace test_support
