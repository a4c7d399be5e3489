// Starting a batch from the bank tab: straight from the bank over mutual TLS and through the broker, each against
// its fake, and the broker address that cannot be used.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "app/sber_download.h"
#include "support/fake_server.h"
#include "support/fast_pauses.h"
#include "support/sandbox.h"
#include "support/statement_bank.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string ACC = "40702810938000012345";
const std::string ACC2 = "40702810938000099999";
const std::string DAY = "2024-02-01";

// A profile counts as logged in here only through its token; everything else keeps the defaults.
sber::Profile logged_in(std::string title, std::string token) {
  sber::Profile p = sber::Profile::defaults();
  p.title = std::move(title);
  p.access_token = std::move(token);
  return p;
}

// Tasks become "index account date" strings, so a mismatch prints readably.
std::vector<std::string> tasks_text(const std::vector<app::DownloadTask>& tasks) {
  std::vector<std::string> out;
  for (const app::DownloadTask& t : tasks) out.push_back(std::to_string(t.profile_index) + " " + t.account + " " + t.date);
  return out;
}

class StartDownload : public ::testing::Test {
 protected:
  StartDownload() {
    // The program folder is a temporary one, so statements and sber_config.json are written there.
    state.program_folder = program.path();
    state.settings.profiles = {logged_in("Основной", "tok")};
    // What the last batch left behind.
    state.files = {"old.txt"};
    state.errors = {{"item", "error"}};
    state.skipped = {"skipped"};
    state.error = "старая ошибка";
    state.status = "Готово.";
  }

  // Applies the job's messages as the tab's frames do until the batch has ended (at most a minute).
  void poll_until_done() {
    // Batches that never finish fail after a minute instead of hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (state.busy && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      state.poll_jobs();
    }
    ASSERT_FALSE(state.busy) << state.status;
  }

  // The last export dates as sber_config.json holds them.
  std::map<std::string, std::string> saved_last_exports() const {
    // Reads the dates back from disk through the selected profile, not from the state in memory.
    return sber::Settings::load(program.path()).current_profile().last_downloaded;
  }

  // A statement's path: the output folder, then the day, then the account's file name.
  fs::path saved(const fs::path& out, const std::string& account) const {
    return out / DAY / ("Сбербанк_" + account + ".txt");
  }

  void expect_started(const std::vector<app::DownloadTask>& plan) const {
    EXPECT_TRUE(state.busy);
    // The status line counts the tasks in the plan, not those that will succeed.
    EXPECT_EQ(state.status, fmt::format("Запрос выписок: {} шт…", plan.size()));
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_TRUE(state.files.empty());
    EXPECT_TRUE(state.errors.empty());
    EXPECT_TRUE(state.skipped.empty());
    EXPECT_EQ(tasks_text(state.tasks), tasks_text(plan));
    EXPECT_TRUE(state.download_rx.has_value());
  }

  test_support::SecretsSandbox secrets;
  test_support::FastPauses pauses;
  testing_support::TempDir program;
  app::SberState state;
};

TEST_F(StartDownload, StraightFromTheBankWithTheTypedCertificatePassword) {
  test_support::StatementBank bank;
  bank.env.set("SBER_CERT_PASSWORD", "wrong");  // the password typed on the accounts tab wins
  state.cert_password = "pw";
  state.settings.use_broker = false;
  // The second account is not a real one, so that task fails; its error names the task's position
  // out of the total and the profile's title.
  const std::vector<app::DownloadTask> plan{{ACC, DAY, 0}, {"bad", DAY, 0}};

  app::start_download(state, plan);

  expect_started(plan);
  poll_until_done();
  const fs::path out = program.path() / "выписки";
  EXPECT_EQ(state.files, std::vector<fs::path>{saved(out, ACC)});
  EXPECT_EQ(state.status, "Готово: скачано 1, пропущено 0, ошибок 1.");
  ASSERT_EQ(state.errors.size(), 1u);
  EXPECT_EQ(state.errors[0].first, "2/2: [Основной] bad за " + DAY);
  // Only the account that was downloaded gets a date.
  EXPECT_EQ(saved_last_exports(), (std::map<std::string, std::string>{{ACC, DAY}}));
  // The bank received an order for the good account only.
  EXPECT_EQ(bank.orders(), std::vector<std::string>{ACC});
  // Every request to the bank carried the client certificate.
  for (const auto& request : bank.bank.requests()) EXPECT_EQ(request.client_cn, "ООО Ромашка") << request.path;
}

TEST_F(StartDownload, ThroughTheBrokerIntoTheSettingsFolderWithSkipExisting) {
  testing_support::FakeBroker broker;
  // The fake broker accepts the order, answers the status poll with a file address and serves a
  // sample statement for the second account.
  broker.post("/api/v1/statement", {{200, R"({"taskId": 5, "tasksPath": "p"})"}});
  broker.get(R"(/api/v1/statement/(\d+))", {{200, R"({"url": "https://f/x"})"}});
  test_support::SampleStatement statement;
  statement.account = ACC2;
  broker.get("/api/v1/statement/file", {{200, test_support::sample_statement(statement), "application/octet-stream"}});
  broker.start();
  state.settings.use_broker = true;
  state.settings.broker_url = broker.base_url();
  state.settings.broker_api_key = "key";
  state.settings.output_dir = "папка";
  state.settings.skip_existing = true;
  const fs::path out = program.path() / "папка";
  fs::create_directories(out / DAY);
  // A file already there for the first account makes skip_existing skip that task.
  test_support::write_text(saved(out, ACC), "уже скачан");
  const std::vector<app::DownloadTask> plan{{ACC, DAY, 0}, {ACC2, DAY, 0}};

  app::start_download(state, plan);

  expect_started(plan);
  poll_until_done();
  EXPECT_EQ(state.skipped, std::vector<std::string>{"1/2: [Основной] " + ACC + " за " + DAY + " — уже есть (Сбербанк_" +
                                                    ACC + ".txt)"});
  EXPECT_EQ(state.files, std::vector<fs::path>{saved(out, ACC2)});
  EXPECT_EQ(state.status, "Готово: скачано 1, пропущено 1, ошибок 0.");
  // A skipped task is not in the saved files and moves no date.
  EXPECT_EQ(saved_last_exports(), (std::map<std::string, std::string>{{ACC2, DAY}}));
  const auto orders = broker.requests_to("/api/v1/statement");
  // Only the second account is ordered, since the first was skipped before reaching the broker.
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].header("X-Api-Key"), "key");
  // The broker receives its own key and the profile's bank token side by side.
  EXPECT_EQ(orders[0].header("Authorization"), "Bearer tok");
}

TEST_F(StartDownload, ABrokerAddressThatCannotBeUsedShowsItsErrorAndStartsNothing) {
  // A job already running: its receiving end must still be there after the failed start.
  auto [sender, running] = platform::channel<sber::JobMsg>();
  state.download_rx = std::move(running);
  state.settings.use_broker = true;
  // An address made only of spaces counts as unset.
  state.settings.broker_url = "  ";
  const std::vector<app::DownloadTask> plan{{ACC, DAY, 0}, {ACC2, DAY, 0}};

  app::start_download(state, plan);

  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.error, "не задан адрес сервиса");
  // The status and tasks are already set when the address is rejected, though nothing is busy.
  EXPECT_EQ(state.status, "Запрос выписок: 2 шт…");
  EXPECT_TRUE(state.files.empty() && state.errors.empty() && state.skipped.empty());
  EXPECT_EQ(tasks_text(state.tasks), tasks_text(plan));
  // The receiving end of the job that was there stays.
  sender.send(sber::JobMsg::Progress{"ещё идёт"});
  ASSERT_TRUE(state.download_rx.has_value());
  // A message from the old sender still arrives, so the kept receiver is the same job's.
  EXPECT_TRUE(state.download_rx->try_recv().has_value());
  // No output folder is created when the batch never starts.
  EXPECT_FALSE(fs::exists(program.path() / "выписки"));
}

}  // namespace
