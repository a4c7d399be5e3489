#include "platform/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::shared_ptr<X509> own(X509* cert) { return {cert, X509_free}; }
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memory_bio(std::string_view bytes) {
  return {BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free};
}

// PKCS#12 files exported by older tools (and by many banks) protect their contents with RC2 or 3DES, which
// OpenSSL 3 keeps in its legacy provider. Loading a provider by hand switches off the implicit default one, so
// both are loaded.
void load_pkcs12_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
  });
}

// One block of a PEM text.
struct PemBlock {
  std::string name;
  std::string header;
  std::string data;
};

// Every block of a PEM text, in order. A damaged block is an error; text around the blocks is ignored.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  if (!bio) return fail(take_openssl_errors("out of memory"));
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return fail(take_openssl_errors("damaged PEM text"));
    }
    blocks.push_back({name, header, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

Result<std::shared_ptr<X509>> parse_der_certificate(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return fail(take_openssl_errors("not a DER certificate"));
  return own(cert);
}

Result<std::shared_ptr<EVP_PKEY>> parse_private_key(const PemBlock& block) {
  if (block.name == "ENCRYPTED PRIVATE KEY" || block.header.find("ENCRYPTED") != std::string::npos) {
    return fail("the private key is encrypted; an unencrypted key is needed");
  }
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
  const long len = static_cast<long>(block.data.size());
  EVP_PKEY* key = nullptr;
  if (block.name == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info) {
      key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  } else if (block.name == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (block.name == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  }
  if (!key) return fail(take_openssl_errors("damaged private key"));
  return own(key);
}

bool is_private_key_block(const std::string& name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY" ||
         name == "ENCRYPTED PRIVATE KEY";
}

}  // namespace

std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  while (unsigned long err = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(err);
    std::string part = reason ? reason : "error " + std::to_string(ERR_GET_REASON(err));
    if (text.find(part) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text.empty() ? std::string(fallback) : text;
}

Result<std::vector<Certificate>> Certificate::from_pem_bundle(std::string_view pem) {
  auto blocks = read_pem_blocks(pem);
  if (!blocks) return fail(blocks.error());
  std::vector<Certificate> certs;
  for (const PemBlock& block : *blocks) {
    if (block.name != "CERTIFICATE") continue;
    auto cert = parse_der_certificate(block.data);
    if (!cert) return fail(cert.error());
    certs.push_back(Certificate(std::move(*cert)));
  }
  if (certs.empty()) return fail("no certificate in the PEM text");
  return certs;
}

Result<Certificate> Certificate::from_pem(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) return fail(take_openssl_errors("no certificate in the PEM text"));
  ERR_clear_error();
  return Certificate(own(cert));
}

Result<Certificate> Certificate::from_der(std::string_view der) {
  auto cert = parse_der_certificate(der);
  if (!cert) return fail(cert.error());
  return Certificate(std::move(*cert));
}

Result<Identity> Identity::from_pkcs12(std::string_view der, std::string_view password) {
  load_pkcs12_providers();
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())),
                                                      PKCS12_free);
  if (!p12) return fail(take_openssl_errors("not a PKCS#12 archive"));
  const std::string pass(password);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &ca) != 1) {
    return fail(take_openssl_errors("cannot open the PKCS#12 archive"));
  }
  Identity id;
  if (cert) id.cert_ = own(cert);
  if (key) id.key_ = own(key);
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) {
    X509* chain_cert = sk_X509_value(ca, i);
    X509_up_ref(chain_cert);
    id.chain_.push_back(Certificate(own(chain_cert)));
  }
  sk_X509_pop_free(ca, X509_free);
  if (!id.cert_) return fail("the PKCS#12 archive holds no certificate");
  if (!id.key_) return fail("the PKCS#12 archive holds no private key");
  return id;
}

Result<Identity> Identity::from_pem(std::string_view pem) {
  auto blocks = read_pem_blocks(pem);
  if (!blocks) return fail(blocks.error());
  Identity id;
  for (const PemBlock& block : *blocks) {
    if (block.name == "CERTIFICATE") {
      auto cert = parse_der_certificate(block.data);
      if (!cert) return fail(cert.error());
      if (!id.cert_) id.cert_ = std::move(*cert);
      else id.chain_.push_back(Certificate(std::move(*cert)));
    } else if (is_private_key_block(block.name)) {
      if (id.key_) return fail("more than one private key in the PEM text");
      auto key = parse_private_key(block);
      if (!key) return fail(key.error());
      id.key_ = std::move(*key);
    }
  }
  if (!id.cert_) return fail("no certificate in the PEM text");
  if (!id.key_) return fail("no private key in the PEM text");
  ERR_clear_error();
  if (X509_check_private_key(id.cert_.get(), id.key_.get()) != 1) {
    ERR_clear_error();
    return fail("the private key does not belong to the certificate");
  }
  return id;
}

}  // namespace platform
