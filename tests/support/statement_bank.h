#pragma once
// The fake bank as the in-process download jobs reach it. The jobs build their bank clients from the settings, so
// their requests go to the bank's own test host; a loopback CONNECT tunnel (https_proxy) takes them to the fake
// bank, which holds a certificate for that host name and requires the client certificate: mutual TLS end to end.
//
//   test_support::StatementBank bank;          // serving, with the environment of this process pointed at it
//   sber::JobReceiver rx = sber::start_direct_download(settings, "", plan, true, out);
//   EXPECT_EQ(bank.orders(), ...);
//
// Every statement order gets a number of its own and its file is ready at the first poll: a statement of the
// ordered account and day; for the account "zip" an archive of statements of ZIP_FIRST and ZIP_SECOND of that day;
// for an account given to `files`, the body set there. Any other account that is not all digits ("bad") and has no
// body there is refused with HTTP 500 "no such account".

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/certs.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tunnel_proxy.h"

namespace test_support {

inline constexpr const char* BANK_TEST_HOST = "iftfintech.testsbi.sberbank.ru";
inline constexpr const char* ZIP_FIRST = "40702810938000012345";
inline constexpr const char* ZIP_SECOND = "40702810938000099999";

// File bodies the fake bank or broker sends for an account in place of its statement (an error page, an empty
// body), changeable while they serve.
class FileBodies {
 public:
  void set(const std::string& account, std::string body);
  std::optional<std::string> of(const std::string& account) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
};

class StatementBank {
 public:
  // The client certificate (CN "ООО Ромашка") is <dir>/client.p12 with the password "pw", named by SBER_CERT_PATH
  // and SBER_CERT_PASSWORD; the CA is <dir>/ca.pem, named by SBER_CA_CERT; the system's roots are left out.
  StatementBank();

  // The accounts ordered so far, in order.
  std::vector<std::string> orders() const;

  FileBodies files;
  test_support::TempDir dir;
  test_support::TestCa ca;
  test_support::TestCert client_cert;
  test_support::FakeServer bank;
  std::unique_ptr<TunnelProxy> tunnel;
  test_support::ScopedEnv env;

 private:
  void serve_statements();

  mutable std::mutex mutex_;
  std::vector<std::string> orders_;
  std::vector<std::string> days_;  // the day of each order
};

// The statement routes of the fake broker: every order of an account of digits is taken as task 5 and its file
// is a statement of the ordered account and day, or the body `files` holds for it (when given; it must outlive the
// broker's serving); any other account ("bad") is refused with HTTP 500 "no such account".
void serve_broker_statements(test_support::FakeServer& broker, const FileBodies* files = nullptr);

}  // namespace test_support
