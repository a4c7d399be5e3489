#pragma once
// The bank side's settings, sber_config.json in the program folder: the OAuth parameters and bank host, the logins
// (profiles) with the active one, the statements folder, skip-existing, and the broker server.
//
// Loading never fails: a missing or damaged file gives the built-in defaults, and a protected secret that cannot be
// unprotected reads as empty; a store::LoadReport says which. Then the environment overrides, the fix-ups and the
// move of an older single-login layout into the active profile apply. The window saves; the command-line mode and
// the workers only load or get copies.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/settings_file.h"

namespace sber {

inline constexpr std::string_view SETTINGS_FILE = "sber_config.json";

// Placeholders: the registration of this installation at the bank and its broker server are the user's to set
// (see README).
inline constexpr std::string_view BUILTIN_CLIENT_ID = "00000";
inline constexpr std::string_view BUILTIN_BROKER_URL = "https://broker.invalid";

inline constexpr std::string_view DEFAULT_REDIRECT_URI = "https://localhost:28016";
inline constexpr std::string_view DEFAULT_SCOPE = "openid GET_CLIENT_ACCOUNTS GET_STATEMENT_ACCOUNT FILES accounts";
inline constexpr std::string_view DEFAULT_AUTH_URL = "https://sbi.sberbank.ru:9443";
inline constexpr std::string_view DEFAULT_AUTHORIZE_PATH = "/ic/sso/api/v2/oauth/authorize";
inline constexpr std::string_view DEFAULT_TOKEN_PATH = "/ic/sbbid/api/v1/oauth/token";

// Which profile is which while the program runs: every profile made or loaded gets a key of its own, a copy keeps
// it, and it is never saved. A job that runs in the background (a login) finds the profile it was started for by
// it, whatever happened to the list meanwhile.
struct ProfileKey {
  std::uint64_t value = 0;

  static ProfileKey fresh();
  bool operator==(const ProfileKey&) const = default;
};

// One login to the bank API. A default-made profile is empty; Profile::defaults() carries the built-in client id.
struct Profile {
  std::string title;
  std::string client_id;
  std::string client_secret;  // secret
  std::string access_token;   // secret
  std::string refresh_token;  // secret
  std::vector<std::string> accounts;                   // chosen for download, in the user's order
  std::map<std::string, std::string> last_downloaded;  // account -> YYYY-MM-DD of the latest exported statement
  std::map<std::string, std::string> open_dates;       // account -> opening date from the latest account list
  std::map<std::string, std::string> close_dates;      // account -> closing date from the latest account list
  ProfileKey key = ProfileKey::fresh();                // not saved
  // The file holds this login's access token protected with a key this user does not have: it reads as empty, and
  // a download task of the login fails while it stays empty. Not saved.
  bool access_token_locked = false;

  static Profile defaults();

  // The trimmed title, else "client_id {}" with the trimmed client id, else "без названия".
  std::string label() const;
  // The profile has a login: its access token is not blank.
  bool has_login() const;

  // Compares what is saved; the key is not part of it.
  bool operator==(const Profile& other) const;
};

// Fields in the order in which the file's keys are read. A default-made record holds the built-in defaults.
struct Settings {
  std::string client_id{BUILTIN_CLIENT_ID};  // legacy: read, moved into the active profile, never written
  std::string client_secret;                 // legacy, secret
  std::string redirect_uri{DEFAULT_REDIRECT_URI};
  std::string scope{DEFAULT_SCOPE};
  bool sandbox = true;  // the bank's test API host rather than production
  std::string auth_url{DEFAULT_AUTH_URL};
  std::string authorize_path{DEFAULT_AUTHORIZE_PATH};
  std::string token_path{DEFAULT_TOKEN_PATH};
  std::vector<Profile> profiles{Profile::defaults()};
  std::uint64_t active_profile = 0;
  std::string output_dir;  // empty: app::default_output_dir
  bool skip_existing = true;
  bool use_broker = true;
  std::string broker_url{BUILTIN_BROKER_URL};
  std::string broker_api_key;                          // secret
  std::vector<std::string> selected_accounts;          // legacy
  std::map<std::string, std::string> last_downloaded;  // legacy
  std::string access_token;                            // legacy, secret
  std::string refresh_token;                           // legacy, secret

  static Settings defaults() { return {}; }

  // <folder>/sber_config.json with the environment overrides (SBER_CLIENT_ID, SBER_CLIENT_SECRET,
  // SBER_REDIRECT_URI, SBER_SCOPE, SBER_AUTH_URL, SBER_SANDBOX), fix-ups and the legacy move applied.
  // The convenience form reads the program folder.
  static Settings load(const std::filesystem::path& folder);
  static Settings load();
  // The same, also telling whether the record holds less than the file: the file is there but cannot be read (the
  // defaults stand in for it), or a protected secret in it cannot be unprotected (it reads as empty). Whoever keeps
  // the record passes this on to its next save.
  static Settings load(const std::filesystem::path& folder, bool& not_read_whole);
  // The same, saying what the record lacks: the file that could not be read, each secret that could not be
  // unprotected, by its key ("broker_api_key", "profiles[0].access_token"…). A login's secret is named in its line
  // with the login's label: "access_token аккаунта «{label}»".
  static Settings load(const std::filesystem::path& folder, store::LoadReport& report);

  // Replaces <folder>/sber_config.json with the profile layout (no legacy keys), secrets protected. A file there is
  // kept aside first (store/settings_file.h) when it cannot be read, is of the older single-login layout, holds a
  // key this version does not know (at the top level or in a profile) or a protected secret this user's key cannot
  // unprotect, and whatever it holds when `not_read_whole` (from load) is set. The error is
  // "не удалось сохранить настройки: {reason}"; the file is then left as it was.
  Result<store::SaveOutcome> save(const std::filesystem::path& folder, bool not_read_whole = false) const;
  Result<store::SaveOutcome> save() const;

  // A copy of the active profile, or Profile::defaults() when the index is out of range.
  Profile current_profile() const;

  // The active profile for writing: adds a default profile to an empty list and moves an index past the end to
  // the last profile. The caller saves.
  Profile& active_profile_mut();

  // The profile with that key, wherever it stands now; nothing once it has been removed.
  Profile* find_profile(ProfileKey key);
  // Whether the active profile is the one with that key.
  bool is_active(ProfileKey key) const;

  // The bank side's statements folder: output_dir trimmed; empty means app::default_output_dir, an absolute path
  // is taken as it is, a relative one lies under base (the program folder).
  std::filesystem::path output_folder(const std::filesystem::path& base) const;

  bool operator==(const Settings&) const = default;
};

// True when <folder>/sber_config.json can be read (store::read_settings_file) and its text lacks "profiles" (with the
// quotes): an older single-login file (or a damaged one) that the window re-saves in the profile layout at once.
bool is_legacy_config(const std::filesystem::path& folder);

}  // namespace sber
