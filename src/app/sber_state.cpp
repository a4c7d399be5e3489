#include "app/sber_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "app/job_drain.h"
#include "bank/broker_client.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform/text.h"
#include "store/mail_settings.h"

namespace app {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A saved file delivers a task when it lies in the folder of the task's date and its name holds the account.
bool delivers(const std::filesystem::path& file, const DownloadTask& task) {
  return file.parent_path().filename().string() == task.date &&
         platform::from_utf8_lossy(file.filename().string()).find(task.account) != std::string::npos;
}

}  // namespace

void SberState::poll_jobs() {
  // Each message is applied as coming from its own channel, so that it ends only its own job; a login's messages
  // belong to the profile it was started for, also after an earlier message of the list has dropped its end.
  const sber::ProfileKey login_profile = login ? login->profile : sber::ProfileKey{};
  std::vector<sber::JobMsg> from_login;
  std::vector<sber::JobMsg> from_download;
  const bool login_gone = login && drain_waiting(login->messages, from_login);
  const bool download_gone = download_rx && drain_waiting(*download_rx, from_download);
  for (sber::JobMsg& msg : from_login) apply(std::move(msg), Channel::Login, login_profile);
  for (sber::JobMsg& msg : from_download) apply(std::move(msg), Channel::Download, login_profile);

  // A worker that died sends no final message; its channel only closes.
  if (login_gone && login) {
    login.reset();
    error = std::string(JOB_VANISHED);
  }
  if (download_gone && download_rx) {
    download_rx.reset();
    error = std::string(JOB_VANISHED);
  }
}

void SberState::apply(sber::JobMsg msg, Channel from, sber::ProfileKey login_profile) {
  using Msg = sber::JobMsg;
  const auto end_job = [&] {
    if (from == Channel::Login) login.reset();
    else download_rx.reset();
  };
  // A login that ended well: the tokens into its profile (saved), then the status and, when that profile is the
  // active one, its account list. A deleted profile gets nothing, and the error line says so.
  const auto login_succeeded = [&](const std::string& access_token, const std::optional<std::string>& refresh_token,
                                   const broker::LoginProfile* broker_profile, std::string done) {
    const bool stored = put_login_tokens(login_profile, access_token, refresh_token, broker_profile);
    if (stored) save_login_tokens();
    end_login(login_profile);
    end_job();
    status = stored ? std::move(done) : std::string();
    if (stored && settings.is_active(login_profile)) refresh_accounts();
  };
  std::visit(
      Overloaded{
          [&](Msg::OpenUrl& m) {
            if (auto opened = platform::open_url(m.url); !opened) {
              // The address comes from the broker's reply: it may make one line only.
              platform::print_error_line(fmt::format("не удалось открыть браузер: {}; ссылка: {}", opened.error(),
                                                     platform::peer_excerpt(m.url)));
            }
            login_page = LoginPage{std::move(m.url), std::move(m.state), login_profile};
            status = "Открыл страницу входа в браузере. Подтвердите доступ…";
          },
          [&](Msg::AuthOk& m) {
            error.reset();
            login_succeeded(m.tokens.access_token, m.tokens.refresh_token, nullptr, "Авторизация успешна.");
          },
          [&](Msg::TaskCreated& m) { status = fmt::format("Банк формирует выписку (задача №{})…", m.task_id); },
          [&](Msg::FileSaved&) {},  // the path comes again with Finished
          [&](Msg::ItemError& m) {
            status = fmt::format("ошибка по счёту {}: {}", m.item, m.error);
            errors.emplace_back(std::move(m.item), std::move(m.error));
          },
          [&](Msg::Skipped& m) { skipped.push_back(std::move(m.text)); },
          [&](Msg::LoginDone& m) {
            login_succeeded(m.login.access_token, m.login.refresh_token, &m.login.profile,
                            fmt::format("Вход выполнен: {}", m.login.profile.title));
          },
          [&](Msg::Finished& m) {
            end_job();
            files = std::move(m.files);
            status = fmt::format("Готово: скачано {}, пропущено {}, ошибок {}.", m.downloaded, m.skipped, m.errors);
            advance_last_export_dates(files);
            save();
          },
          [&](Msg::Progress& m) { status = std::move(m.text); },
          [&](Msg::Failed& m) {
            error = std::move(m.text);
            end_job();
            status.clear();
          },
      },
      msg.value);
}

bool SberState::put_login_tokens(sber::ProfileKey key, const std::string& access_token,
                                 const std::optional<std::string>& refresh_token,
                                 const broker::LoginProfile* login_profile) {
  sber::Profile* profile = settings.find_profile(key);
  if (profile == nullptr) {
    error = std::string(LOGIN_PROFILE_GONE);
    return false;
  }
  profile->access_token = access_token;
  profile->refresh_token = refresh_token.value_or("");
  if (login_profile != nullptr) {
    if (platform::trim(profile->title).empty()) profile->title = login_profile->title;
    if (profile->accounts.empty() && !login_profile->accounts.empty()) profile->accounts = login_profile->accounts;
  }
  return true;
}

void SberState::save_login_tokens() {
  const bool saved = save();
  const std::optional<std::string> save_error = error;
  rebuild_client();
  // A loaded certificate clears the error line while rebuilding; the tokens that did not reach the file must
  // still show.
  if (!saved && !error) error = save_error;
}

void SberState::end_login(sber::ProfileKey profile) {
  if (settings.is_active(profile)) logged_in = true;
  login_page.reset();
  login.reset();
}

const std::filesystem::path& SberState::statements_folder() {
  // Only an empty output_dir of the bank settings reads mail_config.json; looking at its time and size is enough
  // to know whether it has been written since.
  std::error_code ec;
  const std::filesystem::path mail_config = program_folder / std::filesystem::path(mail::SETTINGS_FILE);
  std::optional<std::filesystem::file_time_type> time;
  std::uintmax_t size = 0;
  if (platform::trim(settings.output_dir).empty()) {
    if (auto t = std::filesystem::last_write_time(mail_config, ec); !ec) time = t;
    size = std::filesystem::file_size(mail_config, ec);
    if (ec) size = 0;
  }
  if (!folder_seen_ || folder_seen_->program_folder != program_folder ||
      folder_seen_->output_dir != settings.output_dir || folder_seen_->mail_config_time != time ||
      folder_seen_->mail_config_size != size) {
    folder_seen_ = FolderSeen{program_folder, settings.output_dir, time, size, settings.output_folder(program_folder)};
  }
  return folder_seen_->folder;
}

void SberState::advance_last_export_dates(const std::vector<std::filesystem::path>& saved) {
  for (const DownloadTask& task : tasks) {
    const bool delivered =
        std::any_of(saved.begin(), saved.end(), [&](const auto& file) { return delivers(file, task); });
    // The profile the task was started for, found by its identity: one deleted meanwhile gets nothing.
    sber::Profile* profile = delivered ? settings.find_profile(task.profile) : nullptr;
    if (profile == nullptr) continue;
    auto [it, added] = profile->last_downloaded.try_emplace(task.account, task.date);
    if (!added && it->second < task.date) it->second = task.date;
  }
}

bool SberState::save() {
  auto saved = write_settings();
  if (!saved) error = saved.error();
  return saved.has_value();
}

Result<void> SberState::write_settings() {
  auto saved = settings.save(program_folder, settings_not_read_whole);
  if (!saved) return fail(saved.error());
  // The file is now the one this window wrote.
  settings_not_read_whole = false;
  settings_load_lines.clear();
  if (saved->kept_aside) kept_aside = store::kept_aside_line(*saved->kept_aside);
  return {};
}

void SberState::refresh_accounts() {
  if (!client) {
    error = "клиент не создан";
    return;
  }
  Result<std::vector<sber::Account>> listed;
  if (settings.use_broker) {
    auto broker = broker::BrokerClient::create(settings.broker_url, settings.broker_api_key);
    auto tokens = client->require_tokens();
    if (!broker) listed = fail(broker.error());
    else if (!tokens) listed = fail(tokens.error());
    else listed = broker->accounts(tokens->access_token);
  } else {
    listed = client->accounts();
  }
  if (!listed) {
    error = fmt::format("не удалось получить список счетов: {}\nМожно добавить счёт вручную.", listed.error());
    return;
  }
  if (listed->empty()) {
    status = "Счета не найдены — добавьте номер счёта вручную.";
    return;
  }
  sber::Profile& profile = settings.active_profile_mut();
  profile.open_dates.clear();
  profile.close_dates.clear();
  for (const sber::Account& account : *listed) {
    if (account.open_date) profile.open_dates[account.number] = *account.open_date;
    if (account.close_date) profile.close_dates[account.number] = *account.close_date;
  }
  save();
  accounts = std::move(*listed);
  status = fmt::format("Счета загружены: {}.", accounts.size());
}

void SberState::save_settings() {
  if (!save()) return;
  rebuild_client();
  if (!error) status = "Настройки сохранены.";
}

void SberState::load_user_info() {
  if (!client) {
    error = "клиент не создан";
    return;
  }
  auto info = client->user_info();
  if (!info) {
    status = fmt::format("user-info недоступен: {}", info.error());
    refresh_accounts();
    return;
  }
  auto& [name, listed] = *info;
  sber::Profile& profile = settings.active_profile_mut();
  if (platform::trim(profile.title).empty()) profile.title = name;
  if (profile.accounts.empty()) {
    for (const sber::Account& account : listed) profile.accounts.push_back(account.number);
  }
  if (!listed.empty()) accounts = listed;
  if (!save()) return;
  status = fmt::format("Аккаунт: {}", name);
  refresh_accounts();
}

void SberState::rebuild_client() {
  auto built = sber::SberClient::create(settings, cert_password, program_folder);
  if (!built) {
    error = built.error();
    return;
  }
  cert_path = built->cert_path;
  cert_error = built->cert_error;
  cert_loaded = cert_path.has_value() && !cert_error.has_value();
  logged_in = built->has_tokens();
  client = std::move(*built);
  if (cert_loaded) {
    error.reset();
    status = "Сертификат загружен, можно авторизоваться.";
  }
}

}  // namespace app
