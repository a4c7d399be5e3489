#include "app/accounts_actions.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/broker_jobs.h"
#include "bank/broker_client.h"
#include "bank/login.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace app {

namespace {

// The client that exchanges a pasted code: the window's own when the login was for the active profile, else one
// built for the login's profile. Nothing when it cannot be built.
std::optional<sber::SberClient> client_for(const SberState& state, sber::ProfileKey key) {
  if (state.settings.is_active(key)) return state.client;
  sber::Settings settings = state.settings;
  for (std::size_t i = 0; i < settings.profiles.size(); ++i) {
    if (settings.profiles[i].key == key) settings.active_profile = i;
  }
  auto built = sber::SberClient::create(settings, state.cert_password, state.program_folder);
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace

void SberState::start_oauth_login() {
  error.reset();
  if (!client) {
    error = "клиент не создан — проверьте настройки и сертификат";
    return;
  }
  status = "Ожидание авторизации в браузере…";
  // An earlier login goes first, its messages dropped and its listener stopped, so that the port is free.
  login.reset();
  auto stop = std::make_shared<sber::ListenerStop>();
  const sber::ProfileKey profile = settings.active_profile_mut().key;
  login = LoginJob{sber::start_direct_login(*client, stop), profile, sber::ListenerHold(stop)};
}

void SberState::login_via_broker() {
  auto broker = broker::BrokerClient::create(settings.broker_url, settings.broker_api_key);
  if (!broker) {
    error = broker.error();
    return;
  }
  auto reply = broker->status();
  if (!reply) {
    error = fmt::format("сервер недоступен: {}", reply.error());
    return;
  }
  broker_status = *reply;
  if (!reply->cert_loaded) {
    error = "на сервере не загружен сертификат банка — откройте адрес сервиса в браузере и введите пароль от .p12";
    return;
  }
  error.reset();
  status = "вход через сервер…";
  login.reset();  // an earlier login's messages are dropped, its listener stopped or its polling ended
  const sber::ProfileKey profile = settings.active_profile_mut().key;
  login = LoginJob{platform::start_job<sber::JobMsg>([client = std::move(*broker)](sber::JobSender job) mutable {
                     broker_login_worker(std::move(client), std::move(job));
                   }),
                   profile, {}};
}

std::size_t add_profile(sber::Settings& settings) {
  sber::Profile profile = sber::Profile::defaults();
  profile.title = fmt::format("аккаунт {}", settings.profiles.size() + 1);
  settings.profiles.push_back(std::move(profile));
  settings.active_profile = settings.profiles.size() - 1;
  return settings.profiles.size() - 1;
}

void add_profile_without_login(SberState& state) {
  add_profile(state.settings);
  state.save_settings();
}

void carry_out(SberState& state, const ProfileRequests& requests) {
  sber::Settings& settings = state.settings;
  if (requests.save) state.save_settings();
  if (requests.add_and_login) {
    add_profile(settings);
    state.save_settings();
    if (settings.use_broker) state.login_via_broker();
    else state.start_oauth_login();
  }
  if (requests.select && *requests.select < settings.profiles.size()) {
    settings.active_profile = *requests.select;
    state.save_settings();
    if (settings.current_profile().has_login()) state.refresh_accounts();
    else state.accounts.clear();
  }
  if (requests.remove && *requests.remove < settings.profiles.size()) {
    settings.profiles.erase(settings.profiles.begin() + static_cast<std::ptrdiff_t>(*requests.remove));
    // An index still inside the list keeps its number, so removing an earlier profile activates the next one.
    if (settings.active_profile >= settings.profiles.size()) settings.active_profile = 0;
    state.save_settings();
  }
}

void check_broker(SberState& state) {
  state.save_settings();  // writes the edited address and key; its error, if any, is replaced below
  auto broker = broker::BrokerClient::create(state.settings.broker_url, state.settings.broker_api_key);
  auto reply = broker ? broker->status() : Result<broker::ServiceStatus>(fail(broker.error()));
  if (!reply) {
    state.broker_status.reset();
    state.error = fmt::format("сервер недоступен: {}", reply.error());
    return;
  }
  state.error.reset();
  state.status = broker::status_line(*reply);
  if (reply->cert_error) {
    state.error = fmt::format("сертификат на сервере: {}", platform::peer_excerpt(*reply->cert_error));
  }
  state.broker_status = std::move(*reply);
}

void open_broker_page(const SberState& state) {
  const std::string url(platform::trim(state.settings.broker_url));
  if (auto opened = platform::open_url(url); !opened) {
    platform::print_error_line(fmt::format("не удалось открыть браузер: {}; ссылка: {}", opened.error(), url));
  }
}

void exchange_pasted_redirect(SberState& state) {
  state.error.reset();
  auto code = sber::code_from_redirect_address(state.code_input,
                                               state.login_page ? state.login_page->state : std::string());
  if (!code) {
    state.error = code.error();
    return;
  }
  // The code belongs to the login that opened the page: its tokens go to the profile that login was for.
  const sber::ProfileKey profile = state.login_page->profile;
  if (state.settings.find_profile(profile) == nullptr) {
    state.error = std::string(LOGIN_PROFILE_GONE);
    return;
  }
  const std::optional<sber::SberClient> client = client_for(state, profile);
  if (!client) {
    state.error = "клиент не создан";
    return;
  }
  auto tokens = client->exchange_code(*code);
  if (!tokens) {
    state.error = fmt::format("обмен кода не удался: {}", tokens.error());
    return;
  }
  if (!state.put_login_tokens(profile, tokens->access_token, tokens->refresh_token)) return;
  if (!state.save()) return;  // the tokens stay in the window's settings for the next save
  state.rebuild_client();
  state.end_login(profile);
  state.code_input.clear();
  state.status = "Авторизация успешна, токен сохранён в sber_config.json.";
  if (state.settings.is_active(profile)) state.load_user_info();
}

void logout(SberState& state) {
  sber::Profile& profile = state.settings.active_profile_mut();
  profile.access_token.clear();
  profile.refresh_token.clear();
  if (!state.save()) return;
  state.rebuild_client();
  state.logged_in = false;
  state.login_page.reset();
  state.accounts.clear();
  state.status = "Токены аккаунта удалены.";
}

void save_manual_tokens(SberState& state) {
  const std::string access(platform::trim(state.access_token_input));
  if (access.empty()) {
    state.error = "введите access_token";
    return;
  }
  sber::Profile& profile = state.settings.active_profile_mut();
  profile.access_token = access;
  profile.refresh_token = std::string(platform::trim(state.refresh_token_input));
  if (!state.save()) return;
  state.rebuild_client();
  if (state.error) return;  // an error still in view keeps the fields, so nothing typed is lost unseen
  state.access_token_input.clear();
  state.refresh_token_input.clear();
  state.logged_in = true;
  state.status = "Токены сохранены в sber_config.json.";
  state.load_user_info();
}

}  // namespace app
