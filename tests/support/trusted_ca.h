#pragma once
// The CA that a test process trusts as "the system's roots".
//
// Made once per process, written to a file of its own and named in the SSL_CERT_FILE environment variable (with
// SSL_CERT_DIR pointing at a folder without hashed certificates), so that every TLS client of the program that
// uses OpenSSL's default paths trusts exactly this CA and no root of the machine. The program has no hook for
// this: it trusts the system roots, and the test decides what they are. Every helper that serves TLS on loopback
// for such a client issues its certificate from here.

#include <filesystem>

#include "support/certs.h"

namespace test_support {

const TestCa& trusted_test_ca();
std::filesystem::path trusted_test_ca_file();

}  // namespace test_support
