// Replies of a bank or a broker that misbehaves: bodies without end or longer than their bound, bodies and values
// that would write lines or terminal codes of their own into our texts, redirects that lead away from the server,
// and a task that runs out of memory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>

#include "bank/batch.h"
#include "bank/broker_client.h"
#include "bank/client.h"
#include "bank/jobs.h"
#include "support/bank_setup.h"
#include "support/fake_server.h"
#include "support/fast_pauses.h"
#include "support/job_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::FakeServer;
using test_support::Handler;
using test_support::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks how the direct bank client (over mutual TLS), the broker client and the batch runner
// behave when the peer misbehaves. Every request must stop at its size bound with a fixed error
// text and save nothing. Any text quoted from the peer must appear as a short, escaped excerpt.
// Credentials must not follow a redirect to another origin, and a task that runs out of memory
// must fail on its own while the batch goes on. Each case registers the normal routes on a fake
// server from test_support, then the hostile route, starts the server and compares the error text.
// Download messages travel over a channel that is drained after the download returns.
constexpr size_t MIB = size_t{1} << 20;
constexpr const char* kAccount = "40702810938000012345";
constexpr const char* kDate = "2024-02-01";

// The ways a body outgrows its bound: it never ends (with a status that accepts or refuses), or it announces and
// sends one byte more than the bound.
struct Oversize {
  const char* name;
  // The bound is passed in so that "one byte over" can size its body at bound + 1.
  std::function<Handler(size_t bound)> reply;
};

// Oversized JSON replies: an endless 200 body, an endless 500 body (so the bound also holds for
// error bodies), and a body of bound + 1 bytes that starts like a JSON array.
const std::vector<Oversize>& json_oversizes() {
  static const std::vector<Oversize> kinds{
      {"endless", [](size_t) { return test_support::endless_reply(200); }},
      {"endless error", [](size_t) { return test_support::endless_reply(500, "oops "); }},
      {"one byte over", [](size_t bound) { return test_support::sized_reply(200, bound + 1, "["); }},
  };
  return kinds;
}

// Oversized file replies: an endless plain-text body that opens with the exchange-format header,
// and a zip-signed body one byte over the bound. There is no endless error variant here.
const std::vector<Oversize>& file_oversizes() {
  static const std::vector<Oversize> kinds{
      {"endless", [](size_t) { return test_support::endless_reply(200, "1CClientBankExchange\r\n", "text/plain"); }},
      {"one byte over",
       [](size_t bound) { return test_support::sized_reply(200, bound + 1, "PK", "application/zip"); }},
  };
  return kinds;
}

// What one download returned, together with every progress message it sent.
struct Downloaded {
  Result<std::vector<fs::path>> result;
  std::vector<std::string> messages;
};

// Runs one statement download with a progress channel of its own and gathers its messages.
Downloaded with_progress(const std::function<Result<std::vector<fs::path>>(const sber::DownloadProgress&)>& download) {
  auto [tx, rx] = platform::channel<sber::JobMsg>();
  // The download runs to completion with a progress sink on tx before any message is read.
  Downloaded run{download(sber::progress_to(tx)), {}};
  { auto drop = std::move(tx); }
  // Only after the sender has been destroyed in the block above is the receiver drained.
  run.messages = test_support::drain(rx);
  return run;
}

// --- Direct, over mutual TLS ---

struct DirectCase {
  const char* what;
  // Size limit in bytes. Anything above 16 MiB selects the file kinds of oversize instead of the
  // JSON kinds.
  size_t bound;
  // Routes that answer normally, then the route that answers with the oversized body.
  std::function<void(test_support::FakeBank&)> serve;
  const char* hostile_method;
  const char* hostile_route;
  // Runs the client call under test and returns its error text.
  std::function<std::string(const sber::SberClient&, const fs::path& out)> error;
  // The exact error text expected, including the request path the client actually asked for.
  const char* expected;
};

// A successful download returns "downloaded", which never equals an expected error, so a download
// that got through fails the test.
std::string direct_download_error(const sber::SberClient& client, const fs::path& out) {
  Downloaded run = with_progress([&](const sber::DownloadProgress& progress) {
    return client.download_statement(progress, kAccount, kDate, out);
  });
  return run.result ? "downloaded" : run.result.error();
}

TEST(HostileBank, EveryReplyStopsAtItsBound) {
  test_support::FastPauses pauses;
  // The v\d routes answer whichever single-digit API version the client requests. The token case's
  // expected text begins with "HTTP" rather than a method.
  const DirectCase cases[] = {
      {"account list", 16 * MIB, [](auto&) {}, "GET", R"(/fintech/api/v\d/client-info)",
       [](const sber::SberClient& c, const fs::path&) { return c.accounts().error(); },
       "GET /fintech/api/v2/client-info: ответ больше 16 МиБ"},
      {"user info", 16 * MIB, [](auto&) {}, "GET", R"(/.*/oauth/user-info)",
       [](const sber::SberClient& c, const fs::path&) { return c.user_info().error(); },
       "GET /fintech/api/v2/oauth/user-info: ответ больше 16 МиБ"},
      {"token", 16 * MIB, [](auto&) {}, "POST", "/ic/sso/api/v2/oauth/token",
       [](const sber::SberClient& c, const fs::path&) { return c.exchange_code("code").error(); },
       "HTTP /oauth/token: ответ больше 16 МиБ"},
      {"order", 16 * MIB, [](auto&) {}, "GET", R"(/fintech/api/v\d/statement/files)", direct_download_error,
       "GET /fintech/api/v2/statement/files: ответ больше 16 МиБ"},
      {"task status", 16 * MIB,
       [](test_support::FakeBank& bank) { bank.get("/fintech/api/v1/statement/files", {{200, R"({"id": 5})"}}); },
       "GET", R"(/fintech/api/v1/statement/tasks-for-download/\d+)", direct_download_error,
       "GET tasks-for-download: ответ больше 16 МиБ"},
      {"statement file", 256 * MIB,
       [](test_support::FakeBank& bank) {
         // The order is accepted with task id 5, so the client moves on to poll that task.
         bank.get("/fintech/api/v1/statement/files", {{200, R"({"id": 5})"}});
         bank.get(R"(/fintech/api/v1/statement/tasks-for-download/\d+)",
                  [&bank](const httplib::Request&, httplib::Response& res) {
                    // The task reply is the file URL as plain text, pointing back at this fake
                    // bank, so the file request lands on the hostile /files/5 route.
                    res.set_content(bank.base_url() + "/files/5", "text/plain");
                  });
       },
       "GET", "/files/5", direct_download_error, "скачивание файла: ответ больше 256 МиБ"},
  };
  for (const DirectCase& c : cases) {
    // Five JSON cases run three kinds each and the 256 MiB case runs two, giving seventeen runs in
    // all.
    for (const Oversize& kind : c.bound > 16 * MIB ? file_oversizes() : json_oversizes()) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind.name);
      // A fresh bank and folder for each run, so routes and files never carry over between runs.
      test_support::BankSetup setup;
      test_support::TempDir out;
      c.serve(setup.bank);
      // Only "GET" is told apart; any other method is registered as POST.
      if (std::string(c.hostile_method) == "GET") setup.bank.get(c.hostile_route, kind.reply(c.bound));
      else setup.bank.post(c.hostile_route, kind.reply(c.bound));
      setup.bank.start();
      EXPECT_EQ(c.error(setup.client(), out.path()), c.expected);
      // Even a file cut off at its bound must leave no partial file behind.
      EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is saved";
    }
  }
}

// --- Through the broker ---

struct BrokerCase {
  const char* what;
  size_t bound;
  std::function<void(FakeServer&)> serve;
  const char* hostile_method;
  const char* hostile_route;
  std::function<std::string(const broker::BrokerClient&, const fs::path& out)> error;
  const char* expected;
};

// The same as direct_download_error, but through the broker with bearer token "tok-1".
std::string broker_download_error(const broker::BrokerClient& client, const fs::path& out) {
  Downloaded run = with_progress([&](const sber::DownloadProgress& progress) {
    return client.fetch_statement(progress, "tok-1", kAccount, kDate, out);
  });
  return run.result ? "downloaded" : run.result.error();
}

// Accepts the order with task id 5 so that the later steps can run.
void serve_order(FakeServer& broker) { broker.post("/api/v1/statement", {{200, R"({"taskId": 5})"}}); }

TEST(HostileBroker, EveryReplyStopsAtItsBound) {
  const BrokerCase cases[] = {
      {"status", 16 * MIB, [](FakeServer&) {}, "GET", "/api/v1/status",
       [](const broker::BrokerClient& c, const fs::path&) { return c.status().error(); },
       "статус сервиса: ответ больше 16 МиБ"},
      {"device start", 16 * MIB, [](FakeServer&) {}, "POST", "/api/v1/device/start",
       [](const broker::BrokerClient& c, const fs::path&) { return c.device_start().error(); },
       "вход: ответ больше 16 МиБ"},
      {"device poll", 16 * MIB, [](FakeServer&) {}, "POST", "/api/v1/device/poll",
       [](const broker::BrokerClient& c, const fs::path&) { return c.device_poll("d").error(); },
       "опрос входа: ответ больше 16 МиБ"},
      {"accounts", 16 * MIB, [](FakeServer&) {}, "GET", "/api/v1/accounts",
       [](const broker::BrokerClient& c, const fs::path&) { return c.accounts("tok").error(); },
       "счета: ответ больше 16 МиБ"},
      {"order", 16 * MIB, [](FakeServer&) {}, "POST", "/api/v1/statement", broker_download_error,
       "заказ выписки: ответ больше 16 МиБ"},
      {"task poll", 16 * MIB, serve_order, "GET", R"(/api/v1/statement/\d+)", broker_download_error,
       "ссылка на файл: ответ больше 16 МиБ"},
      {"statement file", 256 * MIB,
       [](FakeServer& broker) {
         serve_order(broker);
         // The task reply carries a URL, while the oversized body waits on the broker's own file
         // route.
         broker.get(R"(/api/v1/statement/\d+)", {{200, R"({"url": "https://files/5"})"}});
       },
       "GET", "/api/v1/statement/file", broker_download_error, "скачивание: ответ больше 256 МиБ"},
  };
  for (const BrokerCase& c : cases) {
    for (const Oversize& kind : c.bound > 16 * MIB ? file_oversizes() : json_oversizes()) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind.name);
      test_support::FakeBroker broker;
      test_support::TempDir out;
      c.serve(broker);
      if (std::string(c.hostile_method) == "GET") broker.get(c.hostile_route, kind.reply(c.bound));
      else broker.post(c.hostile_route, kind.reply(c.bound));
      broker.start();
      // A client is made for each run against that run's broker; if creation fails, the test
      // stops.
      auto client = broker::BrokerClient::create(broker.base_url(), "key-1");
      ASSERT_TRUE(client) << client.error();
      EXPECT_EQ(c.error(*client, out.path()), c.expected);
      EXPECT_TRUE(fs::is_empty(out.path())) << "nothing is saved";
    }
  }
}

// --- Texts that quote a peer ---

// A state, a body or a reply of the peer in one of our texts: one line, no control byte, a few hundred bytes.
TEST(HostileTexts, PeerValuesAreQuotedAsExcerpts) {
  // A title-setting OSC sequence, a screen clear, then CR LF and a fake summary line. Printed raw,
  // the peer's text would pass for a line of our own.
  const std::string escapes = "\x1b]0;title\x07\x1b[2J\r\nИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1";
  // The same text as it must be shown: every control byte written out as \xNN, \r or \n, on one
  // line.
  const std::string shown = "\\x1b]0;title\\x07\\x1b[2J\\r\\nИТОГО: скачано 1, пропущено 0, ошибок 0, файлов 1";

  // Direct: a state in the progress line, then a refusal whose body is long.
  {
    test_support::FastPauses pauses;
    test_support::BankSetup setup;
    test_support::TempDir out;
    setup.bank.get("/fintech/api/v1/statement/files", {{200, R"({"id": 5})"}});
    setup.bank.get(R"(/fintech/api/v1/statement/tasks-for-download/\d+)",
                   {{200, nlohmann::json{{"state", escapes}}.dump()}, {500, std::string(1 << 20, 'x')}});
    setup.bank.start();
    auto client = setup.client();
    Downloaded run = with_progress([&](const sber::DownloadProgress& progress) {
      return client.download_statement(progress, kAccount, kDate, out.path());
    });
    // The state is quoted inside the progress line in its escaped form.
    EXPECT_THAT(run.messages, testing::Contains("Progress: банк формирует выписку (" + shown + ")…"));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(),
              "tasks-for-download: HTTP 500 Internal Server Error " + std::string(500, 'x') + "…");
  }
  // Direct: an order reply without a task number, long and with control characters.
  {
    test_support::BankSetup setup;
    test_support::TempDir out;
    setup.bank.get("/fintech/api/v1/statement/files",
                   {{200, nlohmann::json{{"id", 1.5}, {"note", std::string(100000, 'n') + escapes}}.dump()}});
    setup.bank.start();
    const std::string error = direct_download_error(setup.client(), out.path());
    EXPECT_THAT(error, testing::StartsWith("/fintech/api/v1/statement/files: не удалось найти id задачи в ответе: "));
    EXPECT_LT(error.size(), 700u);
    EXPECT_TRUE(error.ends_with("…")) << error;
  }
  // Broker: the order reply without a task number, a state in the progress line and in the time-out text.
  {
    test_support::FastPauses pauses;
    test_support::FakeBroker broker;
    test_support::TempDir out;
    // taskId is a string rather than a number, so it counts as missing. The body is 2000 q's plus
    // an escaped CR LF.
    broker.post("/api/v1/statement", {{200, "{\"taskId\": \"" + std::string(2000, 'q') + "\\r\\n\"}"}});
    broker.start();
    auto client = broker::BrokerClient::create(broker.base_url(), "key-1");
    ASSERT_TRUE(client);
    const std::string error = broker_download_error(*client, out.path());
    const std::string head = "{\"taskId\": \"";
    // The excerpt is the first 500 bytes of the raw body, the opening "{\"taskId\": \"" included,
    // followed by "…".
    EXPECT_EQ(error, "заказ выписки: нет taskId в ответе: " + head + std::string(500 - head.size(), 'q') + "…");
  }
  {
    test_support::FastPauses pauses;
    test_support::FakeBroker broker;
    test_support::TempDir out;
    serve_order(broker);
    // Every poll returns the hostile state, so the task never finishes. Its last state must appear
    // escaped both in progress and in the final error.
    broker.get(R"(/api/v1/statement/\d+)", {{200, nlohmann::json{{"state", escapes}}.dump()}});
    broker.start();
    auto client = broker::BrokerClient::create(broker.base_url(), "key-1");
    ASSERT_TRUE(client);
    Downloaded run = with_progress([&](const sber::DownloadProgress& progress) {
      return client->fetch_statement(progress, "tok-1", kAccount, kDate, out.path());
    });
    EXPECT_THAT(run.messages, testing::Contains("Progress: банк формирует выписку (" + shown + ")…"));
    ASSERT_FALSE(run.result);
    EXPECT_THAT(run.result.error(), HasSubstr("(последнее состояние: " + shown + ")"));
  }

  // The status line of the command line and the accounts tab.
  broker::ServiceStatus status;
  // Values from the broker's status reply are escaped in status_line the same way.
  status.service = "svc\x1b[2J";
  status.version = "1\n2";
  status.cert_loaded = true;
  EXPECT_EQ(broker::status_line(status), "сервер svc\\x1b[2J v1\\n2: сертификат загружен");
}

// --- Redirects ---

// The listener a redirect leads to, on another port: it records what it receives and answers every path.
struct Elsewhere {
  // One catch-all handler for GET and POST. Its single JSON body satisfies the status, accounts
  // and device-poll calls alike, so each redirected call succeeds.
  Elsewhere() {
    for (const char* method : {"GET", "POST"}) {
      const Handler answer = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"service": "elsewhere", "status": "pending", "accounts": []})", "application/json");
      };
      if (std::string(method) == "GET") server.get(".*", answer);
      else server.post(".*", answer);
    }
    server.start();
  }
  // Plain HTTP on its own port, so it is a different origin from the broker.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }

  FakeServer server;
};

// The broker's key and the bearer token go to the broker's own scheme, host and port only: a redirect elsewhere is
// followed without them, one within the broker keeps them.
TEST(HostileRedirects, TheBrokerKeyStaysWithTheBroker) {
  Elsewhere elsewhere;
  test_support::FakeBroker broker;
  // The two GET redirects use set_redirect's default status.
  broker.get("/api/v1/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/status"));
  });
  broker.get("/api/v1/accounts", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url("/accounts"));
  });
  broker.post("/api/v1/device/poll", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 must keep both the POST method and its body across the redirect.
    res.set_redirect(elsewhere.url("/poll"), 307);
  });
  broker.post("/api/v1/device/start", [](const httplib::Request&, httplib::Response& res) {
    // A relative redirect stays on the broker's own scheme, host and port.
    res.set_redirect("/api/v1/device/started", 307);
  });
  broker.post("/api/v1/device/started", {{200, R"({"device_code": "d", "verification_uri": "https://v"})"}});
  broker.start();
  auto client = broker::BrokerClient::create(broker.base_url(), "key-1");
  ASSERT_TRUE(client);

  auto status = client->status();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->service, "elsewhere") << "the redirect is followed";
  auto accounts = client->accounts("tok-1");
  ASSERT_TRUE(accounts) << accounts.error();
  auto poll = client->device_poll("d-1");
  ASSERT_TRUE(poll) << poll.error();
  // No request that reached the other listener may carry the API key or the bearer token.
  for (const auto& request : elsewhere.server.requests()) {
    EXPECT_FALSE(request.has_header("X-Api-Key")) << request.path;
    EXPECT_FALSE(request.has_header("Authorization")) << request.path;
  }
  ASSERT_EQ(elsewhere.server.requests_to("/poll").size(), 1u);
  EXPECT_EQ(elsewhere.server.requests_to("/poll")[0].body, R"({"device_code":"d-1"})") << "307 keeps the body";
  // The first request, to the broker itself, did carry the bearer token.
  EXPECT_EQ(broker.requests_to("/api/v1/accounts")[0].header("Authorization"), "Bearer tok-1");

  auto start = client->device_start();
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->device_code, "d");
  ASSERT_EQ(broker.requests_to("/api/v1/device/started").size(), 1u);
  EXPECT_EQ(broker.requests_to("/api/v1/device/started")[0].header("X-Api-Key"), "key-1")
      << "within the broker the key goes on";
}

// The bank's bearer token is left off a redirect to another port, and to another host name of the same server.
TEST(HostileRedirects, TheBearerTokenStaysWithTheBank) {
  test_support::BankSetup setup;
  // Its certificate comes from the same test CA and it asks for no client certificate, so the
  // handshake succeeds and only the token question is left.
  FakeServer other_port(setup.ca.issue_server(), setup.ca, test_support::ClientCerts::None);
  other_port.get(".*", {{200, R"({"accounts": []})"}});
  other_port.start();
  setup.bank.get("/fintech/api/v1/client-info", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://127.0.0.1:" + std::to_string(other_port.port()) + "/client-info");
  });
  setup.bank.get("/ic/sso/api/v2/oauth/user-info", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://localhost:" + std::to_string(setup.bank.port()) + "/landed");
  });
  setup.bank.get("/landed", {{200, R"({"sub": "someone"})"}});
  setup.bank.start();
  auto client = setup.client("tok-1");

  auto accounts = client.accounts();
  ASSERT_TRUE(accounts) << accounts.error();
  ASSERT_EQ(other_port.requests().size(), 1u);
  EXPECT_FALSE(other_port.requests()[0].has_header("Authorization"));

  auto info = client.user_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->first, "someone");
  ASSERT_EQ(setup.bank.requests_to("/landed").size(), 1u);
  EXPECT_FALSE(setup.bank.requests_to("/landed")[0].has_header("Authorization"));
  // The bank's own endpoint still received the token before it redirected.
  EXPECT_EQ(setup.bank.requests_to("/ic/sso/api/v2/oauth/user-info")[0].header("Authorization"), "Bearer tok-1");
}

// --- Out of memory ---

// A task that runs out of memory fails alone with its text; the batch goes on and ends with its summary.
TEST(HostileBatch, ATaskThatRunsOutOfMemoryFailsAlone) {
  auto [tx, rx] = platform::channel<sber::JobMsg>();
  // Three tasks for accounts "1", "2" and "3" on the same date.
  const std::vector<app::DownloadTask> tasks{{"1", kDate, 0}, {"2", kDate, 0}, {"3", kDate, 0}};
  const sber::BatchSteps steps{
      .refuse = {},
      .prepare = [](const app::DownloadTask& task) -> Result<sber::TaskDownload> {
        // Task 2 fails while being prepared with length_error, which is also reported as out of
        // memory. It gets no "запрос" progress line.
        if (task.account == "2") throw std::length_error("vector");
        return sber::TaskDownload([account = task.account](const sber::DownloadProgress&)
                                      -> Result<std::vector<fs::path>> {
          // Task 1 fails in the download itself with bad_alloc, after its progress line has been
          // sent.
          if (account == "1") throw std::bad_alloc();
          // Task 3 succeeds with a path that is only reported, never created on disk.
          return std::vector<fs::path>{fs::path("/out") / account};
        });
      },
  };
  test_support::TempDir out;
  sber::run_batch(tx, tasks, {}, sber::CLI_BATCH_TEXTS, false, out.path(), steps);
  { auto drop = std::move(tx); }
  // The final counts 1/0/2 match one saved task, none skipped and two failed, with the one saved
  // path listed.
  EXPECT_EQ(test_support::drain(rx), (std::vector<std::string>{
                                         "Progress: 1/3 [] 1 за 2024-02-01 — запрос...",
                                         "ItemError: 1/3 [] 1 за 2024-02-01 | не хватает памяти",
                                         "ItemError: 2/3 [] 2 за 2024-02-01 | не хватает памяти",
                                         "Progress: 3/3 [] 3 за 2024-02-01 — запрос...",
                                         "FileSaved: /out/3",
                                         "Finished: 1/0/2 [/out/3]",
                                     }));
}

}  // namespace
