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
#include <string_view>
#include <utility>
#include <vector>

#include "bank/accounts.h"
#include "bank/broker_records.h"
#include "bank/client.h"
#include "bank/download_task.h"
#include "bank/jobs.h"
#include "bank/login.h"
#include "store/bank_settings.h"
#include "store/program_dir.h"

namespace app {

// What the download tab plans.
enum class DownloadMode : std::uint8_t {
  SinceLast = 0,  // from the day after each account's last export
  OneDate = 1,
  Period = 2,
};

// A running login job as the window keeps it: its messages, the login (profile) it was started for, and the hold
// on its redirect listener (empty for the broker's device login). Dropping it, or putting another login in its
// place, stops the listener at once and frees its port; a device login sees its messages' receiving end gone and
// polls the broker no more.
struct LoginJob {
  sber::JobReceiver messages;
  sber::ProfileKey profile;
  sber::ListenerHold listener;
};

// The login page in view: the address opened for a login, the state a code must come back with, and the login
// (profile) that login was started for. Kept after a failed login, so that the address the browser shows can still
// be pasted.
struct LoginPage {
  std::string url;
  std::string state;
  sber::ProfileKey profile;
};

// The error line of a login that ended well for a profile that was deleted meanwhile.
inline constexpr std::string_view LOGIN_PROFILE_GONE = "вход завершён, но аккаунт удалён — токены не сохранены";

struct SberState {
  std::optional<sber::SberClient> client;    // none when it could not be built
  sber::Settings settings;                   // the bank-API settings held by the window
  std::optional<LoginJob> login;             // running login job
  std::optional<sber::JobReceiver> download_rx;  // running download job
  std::string status;
  std::optional<std::string> error;          // shown in red
  bool logged_in = false;                    // the active profile has a token
  std::optional<LoginPage> login_page;       // opened for the running (or last failed) login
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
  // sber_config.json held more than the settings when they were loaded (it could not be read, or a secret in it
  // could not be unprotected): the next save keeps it aside, even if it reads by then.
  bool settings_not_read_whole = false;
  // What the load could not take from sber_config.json, one line each (store::LoadReport::lines); they stay in view
  // under the status until a save writes the file anew.
  std::vector<std::string> settings_load_lines;
  // The line naming the copy of a settings file that a save kept aside; it stays in view.
  std::optional<std::string> kept_aside;

  // A login or a download job is running. The two are apart: each ends only by a message of its own channel.
  bool busy() const { return login.has_value() || download_rx.has_value(); }

  // Applies every waiting message of the login job, then of the download job, in arrival order. A job whose
  // sending side is gone without its final message ends here with the error "задание прервалось без ответа".
  void poll_jobs();
  // Reloads the account list of the active profile (through the broker when use_broker is set) and keeps the
  // accounts' opening and closing dates in the profile. A failure or an empty list keeps the old list.
  void refresh_accounts();
  // Saves sber_config.json; a failure shows in the error line. True on success.
  bool save();
  // Saves sber_config.json, keeping the file there aside when it holds what the save would lose (kept_aside then
  // names the copy); the error is left to the caller.
  Result<void> write_settings();
  // Saves sber_config.json; on success rebuilds the client.
  void save_settings();
  // Reads the user's name and accounts into the active profile after a login, then refreshes the accounts.
  void load_user_info();
  // Builds a new client from the settings and the certificate password; on failure the old one stays.
  void rebuild_client();

  // Starts the browser login of the active profile on a thread of its own; it replaces any earlier login job,
  // whose listener stops. Without a client: "клиент не создан — проверьте настройки и сертификат" and nothing
  // starts.
  void start_oauth_login();
  // Asks the broker for its status and, when it holds the bank certificate, starts the device login of the active
  // profile on a thread of its own. Each failure ends in the error line.
  void login_via_broker();

  // The tokens of a login that ended well, into the profile it was started for (not saved yet). False when that
  // profile was deleted meanwhile: the error line then says so and nothing is written. `login_profile`: the
  // broker's profile record, which fills what the profile lacks.
  bool put_login_tokens(sber::ProfileKey profile, const std::string& access_token,
                        const std::optional<std::string>& refresh_token,
                        const broker::LoginProfile* login_profile = nullptr);
  // The steps that end a login that succeeded: the login page and the running login job go (its listener stops),
  // and the window counts as logged in when the login was for the active profile.
  void end_login(sber::ProfileKey profile);

  // The statements folder of the bank side as the Sber API tab shows it (Settings::output_folder), worked out
  // again only when the settings' output_dir or mail_config.json has changed since the last time.
  const std::filesystem::path& statements_folder();

 private:
  enum class Channel { Login, Download };
  void apply(sber::JobMsg msg, Channel from, sber::ProfileKey login_profile);
  // Saves the tokens a login job brought and rebuilds the client; a save error stays in view.
  void save_login_tokens();
  void advance_last_export_dates(const std::vector<std::filesystem::path>& saved);

  struct FolderSeen {
    std::filesystem::path program_folder;
    std::string output_dir;
    std::optional<std::filesystem::file_time_type> mail_config_time;
    std::uintmax_t mail_config_size = 0;
    std::filesystem::path folder;
  };
  std::optional<FolderSeen> folder_seen_;
};

}  // namespace app
