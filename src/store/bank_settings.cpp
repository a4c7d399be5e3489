#include "store/bank_settings.h"

#include <atomic>
#include <system_error>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "store/program_dir.h"
#include "store/settings_file.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/protect.h"
#include "platform/system.h"
#include "platform/text.h"

namespace sber {

namespace fs = std::filesystem;
using platform::Json;
using platform::JsonKey;
using platform::OrderedJson;
using platform::read_json_key;
using store::has_unknown_key;

namespace {

fs::path settings_path(const fs::path& folder) { return folder / fs::path(SETTINGS_FILE); }

bool is_blank(std::string_view text) { return platform::trim(text).empty(); }

// The first error wins; later keys are not looked at.
template <class... Reads>
Result<void> all_of(Reads&&... reads) {
  Result<void> result;
  ((result ? void(result = reads()) : void()), ...);
  return result;
}

Result<void> parse_profile(const Json& item, Profile& p) {
  if (!item.is_object()) return fail("ожидался объект");
  // Every key may be missing, and a missing one is empty: Profile{} rather than Profile::defaults().
  return all_of([&] { return read_json_key(item, "title", p.title); },
                [&] { return read_json_key(item, "client_id", p.client_id); },
                [&] { return read_json_key(item, "client_secret", p.client_secret); },
                [&] { return read_json_key(item, "access_token", p.access_token); },
                [&] { return read_json_key(item, "refresh_token", p.refresh_token); },
                [&] { return read_json_key(item, "accounts", p.accounts); },
                [&] { return read_json_key(item, "last_downloaded", p.last_downloaded); },
                [&] { return read_json_key(item, "open_dates", p.open_dates); },
                [&] { return read_json_key(item, "close_dates", p.close_dates); });
}

Result<void> parse_profiles(const Json& doc, std::vector<Profile>& out) {
  auto it = doc.find("profiles");
  if (it == doc.end()) return {};
  if (!it->is_array()) return fail("\"profiles\": ожидался массив");
  std::vector<Profile> profiles;
  for (const Json& item : *it) {
    Profile p;
    if (auto r = parse_profile(item, p); !r)
      return fail(fmt::format("\"profiles\"[{}]: {}", profiles.size(), r.error()));
    profiles.push_back(std::move(p));
  }
  out = std::move(profiles);
  return {};
}

// The record as the file has it. A key that an existing file lacks takes its value for a missing key, which
// differs from the built-in default for several keys (use_broker false, client_id empty, no profiles).
Result<Settings> parse_settings(const Json& d) {
  if (!d.is_object()) return fail("ожидался объект");
  Settings s;
  s.client_id.clear();
  s.auth_url.clear();
  s.profiles.clear();
  s.use_broker = false;
  s.broker_url.clear();
  auto read = [&](const char* key, auto& field, JsonKey presence = JsonKey::Optional) {
    return [&d, key, &field, presence] { return read_json_key(d, key, field, presence); };
  };
  auto r = all_of(read("client_id", s.client_id), read("client_secret", s.client_secret),
                  read("redirect_uri", s.redirect_uri, JsonKey::Required), read("scope", s.scope, JsonKey::Required),
                  read("sandbox", s.sandbox, JsonKey::Required), read("auth_url", s.auth_url),
                  read("authorize_path", s.authorize_path), read("token_path", s.token_path),
                  [&] { return parse_profiles(d, s.profiles); }, read("active_profile", s.active_profile),
                  read("output_dir", s.output_dir), read("skip_existing", s.skip_existing),
                  read("use_broker", s.use_broker), read("broker_url", s.broker_url),
                  read("broker_api_key", s.broker_api_key), read("selected_accounts", s.selected_accounts),
                  read("last_downloaded", s.last_downloaded), read("access_token", s.access_token),
                  read("refresh_token", s.refresh_token));
  if (!r) return fail(r.error());
  return s;
}

Result<Settings> parse_settings_text(std::string_view text) {
  auto doc = platform::parse_json(text);
  if (!doc) return fail(doc.error());
  return parse_settings(*doc);
}

// The keys a file of this or an older version may hold, at the top level and in a profile. The keys of the date
// maps are account numbers and are not looked at.
constexpr std::string_view KNOWN_KEYS[] = {
    "client_id", "client_secret", "redirect_uri", "scope", "sandbox", "auth_url", "authorize_path", "token_path",
    "profiles", "active_profile", "output_dir", "skip_existing", "use_broker", "broker_url", "broker_api_key",
    "selected_accounts", "last_downloaded", "access_token", "refresh_token"};
constexpr std::string_view KNOWN_PROFILE_KEYS[] = {
    "title", "client_id", "client_secret", "access_token", "refresh_token", "accounts", "last_downloaded",
    "open_dates", "close_dates"};

std::vector<std::string*> secrets_of(Settings& s) {
  std::vector<std::string*> secrets{&s.client_secret, &s.broker_api_key, &s.access_token, &s.refresh_token};
  for (Profile& p : s.profiles) {
    for (std::string* secret : {&p.client_secret, &p.access_token, &p.refresh_token}) secrets.push_back(secret);
  }
  return secrets;
}

// Every protected secret decrypted in place; one that cannot be reads as empty. False when there was such a one.
bool unprotect_secrets(Settings& s) {
  bool all = true;
  for (std::string* secret : secrets_of(s)) {
    auto plain = platform::try_unprotect(*secret);
    all = all && plain.has_value();
    *secret = plain.value_or(std::string());
  }
  return all;
}

// An older single-login file (or a damaged one): its text lacks "profiles" with the quotes.
bool is_legacy_text(std::string_view text) { return text.find("\"profiles\"") == std::string_view::npos; }

// A file whose replacement would lose something: it cannot be read, it is of the older layout (whose top-level
// client id and secret are never written), it holds a key this version does not know, or a protected secret that
// this user's key cannot unprotect.
bool loses_something(std::string_view text) {
  if (is_legacy_text(text)) return true;
  auto doc = platform::parse_json(text);
  if (!doc) return true;
  auto parsed = parse_settings(*doc);
  if (!parsed || has_unknown_key(*doc, KNOWN_KEYS)) return true;
  if (auto profiles = doc->find("profiles"); profiles != doc->end()) {
    for (const Json& profile : *profiles) {
      if (has_unknown_key(profile, KNOWN_PROFILE_KEYS)) return true;
    }
  }
  return !unprotect_secrets(*parsed);
}

// A variable counts when it is set, valid UTF-8 and not empty; its value is used as it is, untrimmed.
std::optional<std::string> env_value(const char* name) { return platform::env_value(name, platform::EnvBytes::Utf8); }

void apply_environment(Settings& s) {
  if (auto v = env_value("SBER_CLIENT_ID")) s.client_id = *v;
  if (auto v = env_value("SBER_CLIENT_SECRET")) s.client_secret = *v;
  if (auto v = env_value("SBER_REDIRECT_URI")) s.redirect_uri = *v;
  if (auto v = env_value("SBER_SCOPE")) s.scope = *v;
  if (auto v = env_value("SBER_AUTH_URL")) s.auth_url = *v;
  // Only "false" (any letter case) and "0" turn the test host off; "no" or " false" leave it on.
  if (auto v = env_value("SBER_SANDBOX")) s.sandbox = !(platform::ascii_iequals(*v, "false") || *v == "0");
}

void apply_fixups(Settings& s) {
  // Compared exactly: only the redirect address counts as empty when it is all blanks, and it is kept untrimmed.
  if (s.auth_url.empty()) s.auth_url = DEFAULT_AUTH_URL;
  if (s.authorize_path.empty()) s.authorize_path = DEFAULT_AUTHORIZE_PATH;
  if (s.token_path.empty()) s.token_path = DEFAULT_TOKEN_PATH;
  if (s.scope.empty()) s.scope = DEFAULT_SCOPE;
  if (is_blank(s.redirect_uri)) s.redirect_uri = DEFAULT_REDIRECT_URI;

  if (s.profiles.empty()) s.profiles.push_back(Profile::defaults());
  if (s.active_profile >= s.profiles.size()) s.active_profile = 0;
}

// An older file kept a single login at the top level: its values move into the active profile where that has
// none of its own, and the top-level copies are dropped.
void move_legacy_login(Settings& s) {
  Profile& p = s.profiles[s.active_profile];
  if (is_blank(p.client_id) && !is_blank(s.client_id)) p.client_id = s.client_id;
  if (is_blank(p.client_secret) && !is_blank(s.client_secret)) p.client_secret = s.client_secret;
  if (is_blank(p.access_token) && !is_blank(s.access_token)) p.access_token = platform::trim(s.access_token);
  if (is_blank(p.refresh_token) && !is_blank(s.refresh_token)) p.refresh_token = platform::trim(s.refresh_token);
  if (p.accounts.empty() && !s.selected_accounts.empty()) p.accounts = s.selected_accounts;
  if (p.last_downloaded.empty() && !s.last_downloaded.empty()) p.last_downloaded = s.last_downloaded;

  // client_id and client_secret stay in memory (nothing reads them from here on); they are never written.
  s.selected_accounts.clear();
  s.last_downloaded.clear();
  s.access_token.clear();
  s.refresh_token.clear();
}

// A title, an account or a date that a broker or a bank sent before they were cleaned on arrival may still hold a
// control or format character in a file of an older version: it is cleaned as it would be now, and each date
// stays with its account.
void clean_names(Profile& p) {
  p.title = platform::clean_name(p.title);
  for (std::string& account : p.accounts) account = platform::clean_name(account);
  for (auto* dates : {&p.last_downloaded, &p.open_dates, &p.close_dates}) {
    std::map<std::string, std::string> cleaned;
    for (const auto& [account, date] : *dates) {
      cleaned.emplace(platform::clean_name(account), platform::clean_name(date));
    }
    *dates = std::move(cleaned);
  }
}

OrderedJson string_map(const std::map<std::string, std::string>& map) {
  OrderedJson obj = OrderedJson::object();
  for (const auto& [key, value] : map) obj[key] = value;  // std::map: byte order of the keys
  return obj;
}

Result<OrderedJson> profile_json(const Profile& p) {
  auto secret = platform::protect(p.client_secret);
  if (!secret) return fail(secret.error());
  auto access = platform::protect(p.access_token);
  if (!access) return fail(access.error());
  auto refresh = platform::protect(p.refresh_token);
  if (!refresh) return fail(refresh.error());
  OrderedJson obj = OrderedJson::object();
  obj["title"] = p.title;
  obj["client_id"] = p.client_id;
  obj["client_secret"] = *secret;
  obj["access_token"] = *access;
  obj["refresh_token"] = *refresh;
  obj["accounts"] = p.accounts;
  obj["last_downloaded"] = string_map(p.last_downloaded);
  obj["open_dates"] = string_map(p.open_dates);
  obj["close_dates"] = string_map(p.close_dates);
  return obj;
}

Result<std::string> settings_text(const Settings& s) {
  OrderedJson profiles = OrderedJson::array();
  for (const Profile& p : s.profiles) {
    auto obj = profile_json(p);
    if (!obj) return fail(obj.error());
    profiles.push_back(std::move(*obj));
  }
  auto api_key = platform::protect(s.broker_api_key);
  if (!api_key) return fail(api_key.error());

  OrderedJson doc = OrderedJson::object();
  doc["redirect_uri"] = s.redirect_uri;
  doc["scope"] = s.scope;
  doc["sandbox"] = s.sandbox;
  doc["auth_url"] = s.auth_url;
  doc["authorize_path"] = s.authorize_path;
  doc["token_path"] = s.token_path;
  doc["profiles"] = std::move(profiles);
  doc["active_profile"] = s.active_profile;
  doc["output_dir"] = s.output_dir;
  doc["skip_existing"] = s.skip_existing;
  doc["use_broker"] = s.use_broker;
  doc["broker_url"] = s.broker_url;
  doc["broker_api_key"] = *api_key;
  return platform::to_pretty_json(doc);
}

}  // namespace

ProfileKey ProfileKey::fresh() {
  static std::atomic<std::uint64_t> last{0};
  return ProfileKey{++last};
}

bool Profile::has_login() const { return !is_blank(access_token); }

bool Profile::operator==(const Profile& other) const {
  const auto saved = [](const Profile& p) {
    return std::tie(p.title, p.client_id, p.client_secret, p.access_token, p.refresh_token, p.accounts,
                    p.last_downloaded, p.open_dates, p.close_dates);
  };
  return saved(*this) == saved(other);
}

Profile Profile::defaults() {
  Profile p;
  p.client_id = BUILTIN_CLIENT_ID;
  return p;
}

std::string Profile::label() const {
  // One line whatever a hand-edited file holds.
  if (auto t = platform::trim(title); !t.empty()) return platform::one_line(t);
  if (auto id = platform::trim(client_id); !id.empty()) return fmt::format("client_id {}", platform::one_line(id));
  return "без названия";
}

Settings Settings::load(const fs::path& folder) {
  bool not_read_whole = false;
  return load(folder, not_read_whole);
}

Settings Settings::load(const fs::path& folder, bool& not_read_whole) {
  Settings s;
  auto text = platform::read_file(settings_path(folder));
  std::error_code ec;
  // A link to nowhere, or a loop of links, is a file that cannot be read.
  not_read_whole = !text && (fs::exists(settings_path(folder), ec) || fs::is_symlink(settings_path(folder), ec));
  if (text) {
    if (auto parsed = parse_settings_text(*text)) s = std::move(*parsed);
    else not_read_whole = true;
  }
  if (!unprotect_secrets(s)) not_read_whole = true;
  apply_environment(s);
  apply_fixups(s);
  move_legacy_login(s);
  for (Profile& p : s.profiles) clean_names(p);
  return s;
}

Settings Settings::load() { return load(app::program_dir()); }

Result<store::SaveOutcome> Settings::save(const fs::path& folder, bool not_read_whole) const {
  auto text = settings_text(*this);
  if (!text) return fail(fmt::format("не удалось сохранить настройки: {}", text.error()));
  auto saved = store::replace_settings_file(settings_path(folder), *text, not_read_whole, loses_something);
  if (!saved) return fail(fmt::format("не удалось сохранить настройки: {}", saved.error()));
  return saved;
}

Result<store::SaveOutcome> Settings::save() const { return save(app::program_dir()); }

Profile Settings::current_profile() const {
  if (active_profile < profiles.size()) return profiles[active_profile];
  return Profile::defaults();
}

Profile& Settings::active_profile_mut() {
  if (profiles.empty()) profiles.push_back(Profile::defaults());
  if (active_profile >= profiles.size()) active_profile = profiles.size() - 1;
  return profiles[active_profile];
}

Profile* Settings::find_profile(ProfileKey key) {
  for (Profile& profile : profiles) {
    if (profile.key == key) return &profile;
  }
  return nullptr;
}

bool Settings::is_active(ProfileKey key) const {
  return active_profile < profiles.size() && profiles[active_profile].key == key;
}

fs::path Settings::output_folder(const fs::path& base) const {
  if (platform::trim(output_dir).empty()) return app::default_output_dir(base);
  return app::resolve_output_dir(output_dir, base);
}

bool is_legacy_config(const fs::path& folder) {
  auto text = platform::read_file(settings_path(folder));
  return text && is_legacy_text(*text);
}

}  // namespace sber
