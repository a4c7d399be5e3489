#include "platform/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "platform/openssl_error.h"

namespace platform {

namespace {

constexpr std::string_view NO_CERTIFICATE = "в PEM-тексте нет сертификата";

std::shared_ptr<X509> own(X509* cert) { return {cert, X509_free}; }
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// What OpenSSL allocates for its caller with OPENSSL_malloc.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

// OpenSSL takes the length as an int; a text longer than that is refused as if memory had run out.
BioPtr memory_bio(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {nullptr, BIO_free};
  return {BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free};
}

// PKCS#12 files exported by older tools (and by many banks) protect their contents with RC2 or 3DES, which
// OpenSSL 3 keeps in its legacy provider. Loading a provider by hand switches off the implicit default one, so
// both are loaded.
void load_pkcs12_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Should the default provider fail to load, loading the legacy one alone would leave no modern algorithm at
    // all. Without the legacy provider only the older archives fail, with PKCS12_parse's own error.
    if (OSSL_PROVIDER_load(nullptr, "default") != nullptr) OSSL_PROVIDER_load(nullptr, "legacy");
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
  if (!bio) return fail(take_openssl_errors("не хватает памяти"));
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long len = 0;
    const int read = PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len);
    const OpensslPtr<char> name(name_raw);
    const OpensslPtr<char> header(header_raw);
    const OpensslPtr<unsigned char> data(data_raw);
    if (read != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return fail(take_openssl_errors("PEM-текст повреждён"));
    }
    blocks.push_back({name.get(), header.get(),
                      std::string(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(len))});
  }
}

Result<std::shared_ptr<X509>> parse_der_certificate(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return fail(take_openssl_errors("это не сертификат DER"));
  return own(cert);
}

Result<std::shared_ptr<EVP_PKEY>> parse_private_key(const PemBlock& block) {
  if (block.name == "ENCRYPTED PRIVATE KEY" || block.header.find("ENCRYPTED") != std::string::npos) {
    return fail("закрытый ключ зашифрован; нужен незашифрованный ключ");
  }
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(block.data.data());
  const long len = static_cast<long>(block.data.size());
  EVP_PKEY* key = nullptr;
  if (block.name == "PRIVATE KEY") {
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len), PKCS8_PRIV_KEY_INFO_free);
    if (info) key = EVP_PKCS82PKEY(info.get());
  } else if (block.name == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (block.name == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  }
  if (!key) return fail(take_openssl_errors("закрытый ключ повреждён"));
  return own(key);
}

bool is_private_key_block(const std::string& name) {
  return name == "PRIVATE KEY" || name == "RSA PRIVATE KEY" || name == "EC PRIVATE KEY" ||
         name == "ENCRYPTED PRIVATE KEY";
}

}  // namespace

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
  if (certs.empty()) return fail(std::string(NO_CERTIFICATE));
  return certs;
}

Result<Certificate> Certificate::from_pem(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) return fail(take_openssl_errors(NO_CERTIFICATE));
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
  if (!p12) return fail(take_openssl_errors("это не архив PKCS#12"));
  const std::string pass(password);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca_raw = nullptr;
  const int parsed = PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &ca_raw);
  // Whatever the parse handed out is owned at once, also when it failed half-way.
  std::unique_ptr<X509, decltype(&X509_free)> cert_owned(cert, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_owned(key, EVP_PKEY_free);
  const auto free_stack = [](STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); };
  const std::unique_ptr<STACK_OF(X509), decltype(free_stack)> ca(ca_raw, free_stack);
  if (parsed != 1) return fail(take_openssl_errors("не удалось открыть архив PKCS#12"));
  Identity id;
  if (cert_owned) id.cert_ = std::move(cert_owned);
  if (key_owned) id.key_ = std::move(key_owned);
  // Each chain certificate leaves the stack with its reference, so the stack's own clean-up frees only the rest.
  while (ca && sk_X509_num(ca.get()) > 0) id.chain_.push_back(Certificate(own(sk_X509_shift(ca.get()))));
  if (!id.cert_) return fail("в архиве PKCS#12 нет сертификата");
  if (!id.key_) return fail("в архиве PKCS#12 нет закрытого ключа");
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
      if (id.key_) return fail("в PEM-тексте больше одного закрытого ключа");
      auto key = parse_private_key(block);
      if (!key) return fail(key.error());
      id.key_ = std::move(*key);
    }
  }
  if (!id.cert_) return fail(std::string(NO_CERTIFICATE));
  if (!id.key_) return fail("в PEM-тексте нет закрытого ключа");
  ERR_clear_error();
  if (X509_check_private_key(id.cert_.get(), id.key_.get()) != 1) {
    ERR_clear_error();
    return fail("закрытый ключ не подходит к сертификату");
  }
  return id;
}

}  // namespace platform
