#pragma once
// Certificates and client identities for TLS, read with OpenSSL: PKCS#12 archives, PEM texts and DER files.
//
// The values are immutable and cheap to copy (the OpenSSL objects are shared by reference count), so an HTTP client
// and every copy of it can hand the same identity and roots to each new TLS connection on any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

struct x509_st;
struct evp_pkey_st;

namespace platform {

// One X.509 certificate.
class Certificate {
 public:
  // Every certificate of a PEM text, in order; fails when a block is damaged or there is none.
  static Result<std::vector<Certificate>> from_pem_bundle(std::string_view pem);
  // The first certificate of a PEM text.
  static Result<Certificate> from_pem(std::string_view pem);
  static Result<Certificate> from_der(std::string_view der);

  x509_st* native() const { return cert_.get(); }

 private:
  friend class Identity;
  explicit Certificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<x509_st> cert_;
};

// A client certificate with its private key and any chain certificates, presented in a TLS handshake.
class Identity {
 public:
  // A PKCS#12 archive (DER bytes) opened with its password (empty for none).
  static Result<Identity> from_pkcs12(std::string_view der, std::string_view password);
  // A PEM text holding the certificate, any chain certificates after it and its unencrypted private key
  // (PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY" or SEC1 "EC PRIVATE KEY"), in any order.
  static Result<Identity> from_pem(std::string_view pem);

  x509_st* certificate() const { return cert_.get(); }
  evp_pkey_st* key() const { return key_.get(); }
  const std::vector<Certificate>& chain() const { return chain_; }

 private:
  Identity() = default;
  std::shared_ptr<x509_st> cert_;
  std::shared_ptr<evp_pkey_st> key_;
  std::vector<Certificate> chain_;
};

}  // namespace platform
