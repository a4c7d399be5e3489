/*
 * Makes throw-away keys and X.509 certificates with OpenSSL and encodes them in the forms the
 * tests hand to the program. TestCa makes a self-signed EC root in its constructor; each issue
 * call makes a fresh key and has make_cert sign a leaf certificate with the root's key. TestCert
 * owns the certificate and key through shared_ptrs whose deleters are the OpenSSL free functions,
 * so copies share them. Failed OpenSSL calls throw std::runtime_error through check, while
 * write_file only marks the calling test as failed.
 */
#include "support/certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

namespace test_support {

namespace {

// Throws with `what` and the text of the oldest error in OpenSSL's thread-local error queue.
void check(bool ok, const char* what) {
  if (!ok) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test certificates: ") + what + ": " + buf);
  }
}

// The returned shared_ptr owns the key and releases it with EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> make_key(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::Ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  check(key != nullptr, "key generation");
  return {key, EVP_PKEY_free};
}

// The pointer refers to the BIO's own storage, so the bytes are copied before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// OpenSSL's writers return 1 on success; the unique_ptr frees the BIO even when check throws.
template <class Write>
std::string write_to_memory(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(write(bio.get()) == 1, "encoding");
  return bio_text(bio.get());
}

// The context names issuer and subject, so "hash" and "keyid:always" can read their keys;
// X509_add_ext keeps its own copy, so the local extension is freed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool is_ip_address(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// The certificate's fields; `issuer` null makes it self-signed.
std::shared_ptr<X509> make_cert(std::string_view common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                                bool ca, bool server, const std::vector<std::string>& hosts) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // Version numbers start at 0, so 2 is X.509 v3, which extensions need.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER INTEGER serial positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Valid from an hour ago for seven days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("ledger-hauler tests"),
                             -1, -1, 0);
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  // For a self-signed certificate the extension context and the signature use the certificate
  // itself.
  X509* signer = issuer ? issuer : x;
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
  // All constraints are critical; a leaf is limited to serverAuth or clientAuth.
  if (ca) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(x, signer, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  }
  if (!hosts.empty()) {
    std::string san;
    for (const std::string& host : hosts) {
      if (!san.empty()) san += ",";
      san += (is_ip_address(host) ? "IP:" : "DNS:") + host;
    }
    add_extension(x, signer, NID_subject_alt_name, san);
  }
  check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// The root has no host names and signs itself.
TestCert make_root(std::string_view common_name) {
  auto key = make_key(KeyKind::Ec);
  auto cert = make_cert(common_name, key.get(), nullptr, nullptr, true, false, {});
  return TestCert(cert, key);
}

}  // namespace

std::string TestCert::cert_pem() const {
  return write_to_memory([&](BIO* bio) { return PEM_write_bio_X509(bio, cert_.get()); });
}

// With a null pointer i2d_X509 allocates the buffer, which is freed after the copy.
std::string TestCert::cert_der() const {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert_.get(), &der);
  check(len > 0, "DER encoding");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string TestCert::key_pkcs8_pem() const {
  return write_to_memory(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string TestCert::key_traditional_pem() const {
  return write_to_memory([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The legacy ciphers need OpenSSL 3's legacy provider; once any provider is loaded explicitly the
// default one is no longer loaded implicitly, so both are loaded, once per process.
std::string TestCert::pkcs12(std::string_view password, bool legacy) const {
  if (legacy) {
    static std::once_flag once;
    std::call_once(once, [] {
      OSSL_PROVIDER_load(nullptr, "default");
      OSSL_PROVIDER_load(nullptr, "legacy");
    });
  }
  const std::string pass(password);
  // A NID of 0 lets PKCS12_create choose its default algorithms.
  const int key_nid = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
  const int cert_nid = legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : 0;
  PKCS12* p12 = PKCS12_create(pass.c_str(), "ledger-hauler test", key_.get(), cert_.get(), nullptr, key_nid,
                              cert_nid, 0, 0, 0);
  check(p12 != nullptr, "PKCS12_create");
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  // The PKCS12 object is freed before the length check, so a throw leaks nothing.
  PKCS12_free(p12);
  check(len > 0, "PKCS#12 encoding");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string TestCert::common_name() const {
  // The zeroed buffer yields an empty string when there is no common name; longer names are cut to
  // 255 bytes.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert_.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

TestCa::TestCa(std::string_view common_name) : root_(make_root(common_name)) {}

// The first host becomes the common name, "server" when the list is empty.
TestCert TestCa::issue_server(const std::vector<std::string>& hosts, KeyKind kind) const {
  return issue(hosts.empty() ? "server" : hosts.front(), hosts, true, kind);
}

TestCert TestCa::issue_client(std::string_view common_name, KeyKind kind) const {
  return issue(common_name, {}, false, kind);
}

TestCert TestCa::issue(std::string_view common_name, const std::vector<std::string>& hosts, bool server,
                       KeyKind kind) const {
  auto key = make_key(kind);
  auto cert = make_cert(common_name, key.get(), root_.cert(), root_.key(), false, server, hosts);
  return TestCert(cert, key);
}

// A folder that cannot be created shows up as a failed stream; ADD_FAILURE does not stop the test.
void write_file(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace test_support
