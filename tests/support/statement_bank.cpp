/*
 * Fake bank and broker routes are set up here: an order records its account and day, and the later
 * file request builds a statement for them, a two-statement archive, or a body taken from
 * FileBodies. The bank numbers its orders and looks them up by that number; the broker carries
 * "<account>/<day>" through its addresses instead. Mutexes guard the shared lists and bodies.
 */
#include "support/statement_bank.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "support/bank_setup.h"
#include "support/statements.h"
#include "support/zip_writer.h"

namespace test_support {

namespace {

const std::string HOST = BANK_TEST_HOST;

bool all_digits(const std::string& account) {
  return !account.empty() && std::ranges::all_of(account, [](char c) { return c >= '0' && c <= '9'; });
}

void refuse(httplib::Response& res) {
  res.status = 500;
  res.set_content("no such account", "text/plain");
}

// A statement of the ordered account and day, as a well-behaved bank sends it: YYYY-MM-DD is written DD.MM.YYYY.
SampleStatement statement_of(const std::string& account, const std::string& day) {
  SampleStatement s;
  s.account = account;
  if (day.size() == 10 && day[4] == '-' && day[7] == '-') {
    // For "2024-03-05" both dates become "05.03.2024"; a day of any other shape keeps the sample's
    // default dates.
    s.date_from = s.date_to = day.substr(8, 2) + "." + day.substr(5, 2) + "." + day.substr(0, 4);
  }
  return s;
}

}  // namespace

void FileBodies::set(const std::string& account, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[account] = std::move(body);
}

std::optional<std::string> FileBodies::of(const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto found = bodies_.find(account);
  if (found == bodies_.end()) return std::nullopt;
  // The copy is made under the lock, so a later set does not change a body already handed out.
  return found->second;
}

StatementBank::StatementBank()
    : client_cert(ca.issue_client("ООО Ромашка")),
      bank(ca.issue_server({HOST}), ca, test_support::ClientCerts::Required) {
  test_support::write_file(dir / "client.p12", client_cert.pkcs12("pw"));
  test_support::write_file(dir / "ca.pem", ca.cert_pem());
  // Routes are added before the server starts; the tunnel is built afterwards and points at the
  // bank's port.
  serve_statements();
  bank.start();
  tunnel = std::make_unique<TunnelProxy>(bank.port());
  isolate_bank_environment(env, dir.path(), tunnel->url());
  env.set("SBER_CERT_PATH", (dir / "client.p12").string())
      .set("SBER_CERT_PASSWORD", "pw")
      .set("SBER_CA_DIR", (dir / "no-ca-folder").string());
}

std::vector<std::string> StatementBank::orders() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

void StatementBank::serve_statements() {
  bank.get("/fintech/api/v1/statement/files", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string account = req.get_param_value("accountNumber");
    // "zip", any all-digit account and any account with a body in files are accepted; the rest are
    // refused before anything is recorded.
    if (account != "zip" && !all_digits(account) && !files.of(account)) return refuse(res);
    std::lock_guard lock(mutex_);
    orders_.push_back(account);
    days_.push_back(req.get_param_value("statementDate"));
    // The answer is the order's number counted from one: the third order gets "3".
    res.set_content(std::to_string(orders_.size()), "application/json");
  });
  bank.get(R"(/fintech/api/v1/statement/tasks-for-download/(\d+))",
           [](const httplib::Request& req, httplib::Response& res) {
             res.set_content("https://" + HOST + ":9443/files/" + req.matches[1].str(), "text/plain");
           });
  bank.get(R"(/files/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string account, day;
    {
      std::lock_guard lock(mutex_);
      // The number from the path indexes both lists from zero; a number never handed out makes
      // at() throw.
      const size_t order = std::stoul(req.matches[1].str()) - 1;
      account = orders_.at(order);
      day = days_.at(order);
    }
    SampleStatement a = statement_of(ZIP_FIRST, day), b = statement_of(ZIP_SECOND, day);
    if (account == "zip") {
      res.set_content(ZipWriter()
                          .deflated("a.txt", sample_statement(a))
                          .deflated("b.txt", sample_statement(b))
                          .bytes(),
                      "application/zip");
      return;
    }
    res.set_content(files.of(account).value_or(sample_statement(statement_of(account, day))),
                    "application/octet-stream");
  });
}

void serve_broker_statements(test_support::FakeServer& broker, const FileBodies* files) {
  // The account and the day travel as the task's path and then as the file's address: "<account>/<day>".
  broker.post("/api/v1/statement", [](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json order = nlohmann::json::parse(req.body);
    const std::string account = order["accountNumber"];
    if (!all_digits(account)) return refuse(res);
    // Every accepted order becomes task 5, with the account and day joined into its path, for
    // example "1234/2024-03-05".
    const std::string path = account + "/" + order["statementDate"].get<std::string>();
    res.set_content(nlohmann::json{{"taskId", 5}, {"tasksPath", path}}.dump(), "application/json");
  });
  broker.get(R"(/api/v1/statement/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(nlohmann::json{{"url", "https://files/" + req.get_param_value("tasksPath")}}.dump(),
                    "application/json");
  });
  broker.get("/api/v1/statement/file", [files](const httplib::Request& req, httplib::Response& res) {
    // Strips the prefix the status route added, then splits at the first slash; with no slash the
    // day is empty, and the statement keeps its default dates.
    const std::string path = req.get_param_value("url").substr(std::string("https://files/").size());
    const size_t slash = path.find('/');
    const std::string account = path.substr(0, slash);
    const std::string day = slash == std::string::npos ? "" : path.substr(slash + 1);
    std::optional<std::string> body = files ? files->of(account) : std::nullopt;
    res.set_content(body.value_or(sample_statement(statement_of(account, day))), "application/octet-stream");
  });
}

}  // namespace test_support
