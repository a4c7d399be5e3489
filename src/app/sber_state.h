#pragma once
// The bank side of the window: the bank-API settings it holds, the client of the synchronous calls, the running
// login and download jobs, the form fields of the accounts and download tabs, and the results of the last batch.
//
// Everything here runs on the window thread. Jobs report through channels whose receiving ends live in this
// record; poll_jobs drains them without blocking when a tab that shows the jobs is drawn.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bank/accounts.h"
#include "bank/broker_records.h"
#include "bank/client.h"
#include "bank/download_task.h"
#include "bank/jobs.h"
#include "store/bank_settings.h"
#include "store/program_dir.h"

namespace ui {
class Ui;
}

namespace app {

// What the download tab plans.
enum class DownloadMode : std::uint8_t {
  SinceLast = 0,  // from the day after each account's last export
  OneDate = 1,
  Period = 2,
};

struct SberState {
  std::optional<sber::SberClient> client;    // none when it could not be built
  sber::Settings settings;                   // the bank-API settings held by the window
  std::optional<sber::JobReceiver> login_rx;     // running login job
  std::optional<sber::JobReceiver> download_rx;  // running download job
  bool busy = false;                         // a login or download job is running
  std::string status;
  std::optional<std::string> error;          // shown in red
  bool logged_in = false;                    // the active profile has a token
  std::optional<sber::AuthorizeAddress> login_page;  // opened for the running login, with the state it expects
  std::string cert_password;                 // typed by the user; never saved
  std::optional<std::filesystem::path> cert_path;
  std::optional<std::string> cert_error;
  bool cert_loaded = false;                  // a certificate path and no certificate error
  std::optional<broker::ServiceStatus> broker_status;
  std::vector<sber::Account> accounts;       // latest account list
  std::string code_input;                    // pasted redirect address
  std::string access_token_input;
  std::string refresh_token_input;
  std::string manual_account;
  std::string start_date;                    // first download of an account that has none yet
  std::string one_date;
  std::string from_date;
  std::string to_date;
  DownloadMode mode = DownloadMode::SinceLast;
  bool all_profiles = true;                  // download for every profile with a login
  std::vector<DownloadTask> tasks;           // the plan of the last started batch
  std::vector<std::string> skipped;
  std::vector<std::pair<std::string, std::string>> errors;  // (item, error)
  std::vector<std::filesystem::path> files;  // saved by the last finished batch
  std::filesystem::path program_folder = program_dir();  // where the settings are saved

  // Applies every waiting message of the login job, then of the download job, in arrival order. A job whose
  // sending side is gone without its final message ends here with the error "задание прервалось без ответа".
  void poll_jobs();
  // Reloads the account list of the active profile (through the broker when use_broker is set) and keeps the
  // accounts' opening and closing dates in the profile. A failure or an empty list keeps the old list.
  void refresh_accounts();
  // Saves sber_config.json; on success rebuilds the client.
  void save_settings();
  // Reads the user's name and accounts into the active profile after a login, then refreshes the accounts.
  void load_user_info();
  // Builds a new client from the settings and the certificate password; on failure the old one stays.
  void rebuild_client();

  // Starts the browser login of the active profile on a thread of its own; its messages replace any earlier login
  // job's. Without a client: "клиент не создан — проверьте настройки и сертификат" and nothing starts.
  void start_oauth_login();
  // Asks the broker for its status and, when it holds the bank certificate, starts the device login on a thread of
  // its own. Each failure ends in the error line.
  void login_via_broker();

  // The tab "👤 Аккаунты" (tabs/accounts.cpp); applies the waiting job messages first.
  void accounts_tab(ui::Ui& ui);
  // The tab "🏦 Sber API" (tabs/sber_api.cpp); applies the waiting job messages first.
  void sber_api_tab(ui::Ui& ui);

 private:
  void apply(sber::JobMsg msg);
  void store_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token,
                    const broker::LoginProfile* login_profile);
  void advance_last_export_dates(const std::vector<std::filesystem::path>& saved);
  // Saves the settings; a failure shows in the error line. True on success.
  bool save();
};

}  // namespace app
