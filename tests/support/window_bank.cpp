/*
 * Builds a fake bank and a fake broker whose route handlers all answer from one shared reply
 * table, starts them, puts a CONNECT tunnel in front of the bank, writes the client certificate
 * and CA into the sandbox, and leaves an app::SberState with a built client. The handlers read the
 * table under `mutex_` on the servers' threads, so `set_reply` can swap a reply while the servers
 * run. `poll_until` then drives the state's jobs from the test thread.
 */
#include "support/window_bank.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback_client.h"

namespace test_support {

WindowBank::WindowBank()
    : client_cert(ca.issue_client("ООО Ромашка")),
      bank(ca.issue_server({API_HOST, AUTH_HOST}), ca, test_support::ClientCerts::Required) {
  // Each key must match a route registered below: handlers look replies up with `at`, so an
  // unlisted path would throw inside the server.
  replies_ = {
      {"/ic/sso/api/v2/oauth/token", {200, R"({"access_token":"fresh-token","refresh_token":"fresh-refresh"})"}},
      {"/fintech/api/v1/client-info", {200, R"({"accounts": []})"}},
      {"/ic/sso/api/v2/oauth/user-info", {404, "{}"}},
      {"/api/v1/status", {200, R"({"service":"broker","version":"1.2.3","cert_loaded":true})"}},
      {"/api/v1/device/start",
       {200, R"({"device_code":"dc-1","verification_uri":"https://broker.example/confirm","expires_in":600})"}},
      {"/api/v1/device/poll",
       {200, R"({"status":"done","access_token":"broker-token","profile":{"title":"ООО Ромашка"}})"}},
      {"/api/v1/accounts", {200, R"({"accounts": []})"}},
  };
  bank.post("/ic/sso/api/v2/oauth/token", route("/ic/sso/api/v2/oauth/token"));
  bank.get("/fintech/api/v1/client-info", route("/fintech/api/v1/client-info"));
  bank.get("/ic/sso/api/v2/oauth/user-info", route("/ic/sso/api/v2/oauth/user-info"));
  // The bank must be listening before the tunnel is made, since the tunnel takes `bank.port()`.
  bank.start();
  broker.get("/api/v1/status", route("/api/v1/status"));
  broker.post("/api/v1/device/start", route("/api/v1/device/start"));
  broker.post("/api/v1/device/poll", route("/api/v1/device/poll"));
  broker.get("/api/v1/accounts", route("/api/v1/accounts"));
  broker.start();
  tunnel = std::make_unique<TunnelProxy>(bank.port());

  test_support::write_file(dir() / "sber_cert.p12", client_cert.pkcs12(CERT_PASSWORD));
  test_support::write_file(keys.path() / "ca.pem", ca.cert_pem());
  // Points the program's environment at the CA in `keys` and at the tunnel.
  isolate_bank_environment(env, keys.path(), tunnel->url());

  state.program_folder = dir();
  state.settings.use_broker = false;
  state.settings.sandbox = true;
  state.settings.broker_url = broker.base_url();
  state.settings.broker_api_key = "key-1";
  state.cert_password = CERT_PASSWORD;
  // Runs after the folder, settings and password are set, so the built client loads
  // `sber_cert.p12`.
  state.rebuild_client();
  EXPECT_TRUE(state.client.has_value()) << state.error.value_or("");
  EXPECT_TRUE(state.cert_loaded) << state.cert_error.value_or("");
  state.status.clear();
}

WindowBank::~WindowBank() = default;

test_support::Handler WindowBank::route(const std::string& path) {
  // Captures `this`; the handler outlives nothing, since the servers stop before `replies_` and
  // `mutex_` go.
  return [this, path](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const test_support::Reply& reply = replies_.at(path);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  };
}

void WindowBank::set_reply(const std::string& path, test_support::Reply reply) {
  std::lock_guard lock(mutex_);
  // `at` throws for a path not in the table, so this only replaces replies and never adds routes.
  replies_.at(path) = std::move(reply);
}

uint16_t WindowBank::redirect_to_loopback() {
  const uint16_t port = free_loopback_port();
  state.settings.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  state.rebuild_client();
  return port;
}

void WindowBank::poll_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  state.poll_jobs();
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.poll_jobs();
  }
  // Checks `done` once more, so a timeout reports the status and error line.
  EXPECT_TRUE(done()) << "the job did not get there; status: " << state.status
                      << "; error: " << state.error.value_or("");
}

sber::Profile titled_profile(std::string title, std::string access_token) {
  sber::Profile p = sber::Profile::defaults();
  p.title = std::move(title);
  p.access_token = std::move(access_token);
  return p;
}

}  // namespace test_support
