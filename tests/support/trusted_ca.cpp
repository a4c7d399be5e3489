/*
 * Builds the trusted test CA on first use and keeps it, its PEM file and its folder alive until
 * the process ends.
 */
#include "support/trusted_ca.h"

#include <stdlib.h>

#include "support/temp_dir.h"

namespace test_support {

namespace {

struct TrustedCa {
  TestCa ca{"ledger-hauler trusted test CA"};
  TempDir dir;
  std::filesystem::path file = dir / "ca.pem";

  TrustedCa() {
    write_file(file, ca.cert_pem());
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  }
};

TrustedCa& trusted() {
  // Created on the first call of either accessor, then reused.
  static TrustedCa instance;
  return instance;
}

}  // namespace

const TestCa& trusted_test_ca() { return trusted().ca; }
std::filesystem::path trusted_test_ca_file() { return trusted().file; }

}  // namespace test_support
