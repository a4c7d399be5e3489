#pragma once
// The window's bank side set up as a user would have it, with real peers on loopback:
// - a program folder (with the user's secret key kept inside the test) holding the client certificate
//   sber_cert.p12 under CERT_PASSWORD;
// - the fake bank under the bank's own host names (the client is built from the settings, so its requests go to
//   those hosts; a loopback CONNECT tunnel named by https_proxy takes them to the fake bank), requiring that
//   client certificate: mutual TLS end to end;
// - a fake broker on http://localhost;
// - a stand-in xdg-open on PATH that records what the program asked to open;
// - an app::SberState in direct mode with the certificate loaded and nothing in its status or error line.
//
// The bank's token, client-info and user-info replies and the broker's status, device and account replies can be
// changed while the test runs (set_reply).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/sber_state.h"
#include "support/bank_setup.h"
#include "support/browser_stub.h"
#include "support/certs.h"
#include "support/fake_server.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tunnel_proxy.h"

namespace test_support {

class WindowBank {
  // Declared first so that the servers, which read them, stop before they go.
  std::mutex mutex_;
  std::map<std::string, test_support::Reply> replies_;

 public:
  static constexpr const char* CERT_PASSWORD = "пароль-сертификата-7731";
  static constexpr const char* API_HOST = "iftfintech.testsbi.sberbank.ru";
  static constexpr const char* AUTH_HOST = "sbi.sberbank.ru";

  // Routes with a reply the test may change: the bank's "/ic/sso/api/v2/oauth/token",
  // "/fintech/api/v1/client-info", "/ic/sso/api/v2/oauth/user-info"; the broker's "/api/v1/status",
  // "/api/v1/device/start", "/api/v1/device/poll", "/api/v1/accounts".
  WindowBank();
  ~WindowBank();
  WindowBank(const WindowBank&) = delete;
  WindowBank& operator=(const WindowBank&) = delete;

  void set_reply(const std::string& path, test_support::Reply reply);

  const std::filesystem::path& dir() const { return sandbox.folder.path(); }
  // The settings as sber_config.json holds them now.
  sber::Settings saved() const { return sber::Settings::load(dir()); }

  // Points the redirect address at a free port of 127.0.0.1 (plain http, so that the test can play the browser on
  // the login's listener) and rebuilds the client; returns the port.
  uint16_t redirect_to_loopback();

  // Calls poll_jobs until `done` holds; fails the test when it does not within a minute.
  void poll_until(const std::function<bool()>& done);

  SecretsSandbox sandbox;
  test_support::TempDir keys;
  test_support::TestCa ca;
  test_support::TestCert client_cert;
  test_support::FakeServer bank;
  test_support::FakeBroker broker;
  std::unique_ptr<TunnelProxy> tunnel;
  test_support::ScopedEnv env;
  test_support::BrowserStub browser;
  app::SberState state;

 private:
  test_support::Handler route(const std::string& path);
};

// A profile with the built-in client id, that title and that access token.
sber::Profile titled_profile(std::string title, std::string access_token = "");

}  // namespace test_support
