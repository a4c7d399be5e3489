/*
 * Tests how Settings loads and saves the JSON settings file in a folder. It covers the built-in
 * defaults, the keys without which a file counts as unreadable, and fix-ups of blank values. It
 * also covers overrides from environment variables, moving the older single-login layout into a
 * profile, and a report of secrets that cannot be unprotected. load can return a not_read_whole
 * flag or a LoadReport, and save takes that flag. Together with what the file on disk holds, the
 * flag decides whether save first keeps a copy of the file it replaces. Fixture tests run in a
 * SecretsSandbox with all six variables unset.
 */
#include "store/bank_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "store/mail_settings.h"
#include "platform/json.h"
#include "support/kept_aside.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using sber::Profile;
using sber::Settings;
using test_support::kept_aside_copies;
using test_support::read_text;
using test_support::ScopedEnv;
using test_support::write_text;

// The variables these tests set. The fixture unsets each of them so that only the file and the
// test decide the result.
constexpr const char* ENV_NAMES[] = {"SBER_CLIENT_ID", "SBER_CLIENT_SECRET", "SBER_REDIRECT_URI",
                                     "SBER_SCOPE",     "SBER_AUTH_URL",      "SBER_SANDBOX"};

class SberSettings : public ::testing::Test {
 protected:
  SberSettings() {
    // Whatever the developer's shell exports must not leak into the tests.
    for (const char* name : ENV_NAMES) cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

  const fs::path& dir() const { return sandbox.folder.path(); }
  fs::path config() const { return dir() / "sber_config.json"; }
  // Writes the text as the settings file and loads the folder, replacing whatever an earlier step
  // wrote.
  Settings load_text(std::string_view text) {
    write_text(config(), text);
    return Settings::load(dir());
  }

  test_support::SecretsSandbox sandbox;

 private:
  // Each ScopedEnv keeps one variable unset for as long as the fixture lives.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// The three keys a file must hold to be read at all. With only these, every other key takes the
// value a missing key gets in an existing file.
constexpr const char* MINIMAL = R"({"redirect_uri": "https://localhost:28016", "scope": "s", "sandbox": false})";

TEST_F(SberSettings, BuiltInDefaultsWithoutAFile) {
  const Settings s = Settings::load(dir());
  // With no file, load returns exactly Settings::defaults(), with one default profile at index 0.
  EXPECT_EQ(s, Settings::defaults());
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0], Profile::defaults());
  EXPECT_EQ(s.profiles[0].title, "");
  EXPECT_EQ(s.profiles[0].client_id, sber::BUILTIN_CLIENT_ID);
  EXPECT_EQ(s.profiles[0].access_token, "");
  EXPECT_EQ(s.active_profile, 0u);
  EXPECT_TRUE(s.sandbox);
  EXPECT_TRUE(s.skip_existing);
  EXPECT_TRUE(s.use_broker);
  EXPECT_EQ(s.redirect_uri, "https://localhost:28016");
  EXPECT_EQ(s.scope, "openid GET_CLIENT_ACCOUNTS GET_STATEMENT_ACCOUNT FILES accounts");
  EXPECT_EQ(s.auth_url, "https://sbi.sberbank.ru:9443");
  EXPECT_EQ(s.authorize_path, "/ic/sso/api/v2/oauth/authorize");
  EXPECT_EQ(s.token_path, "/ic/sbbid/api/v1/oauth/token");
  EXPECT_EQ(s.broker_url, sber::BUILTIN_BROKER_URL);
  EXPECT_EQ(s.broker_api_key, "");
  EXPECT_EQ(sber::BUILTIN_CLIENT_ID.size(), 5u);
  EXPECT_TRUE(std::ranges::all_of(sber::BUILTIN_CLIENT_ID, [](char c) { return c >= '0' && c <= '9'; }));
}

TEST_F(SberSettings, MissingKeysOfAnExistingFileTakeTheirOwnValues) {
  const Settings s = load_text(MINIMAL);
  EXPECT_FALSE(s.use_broker) << "false when an existing file lacks the key";
  EXPECT_TRUE(s.skip_existing);
  EXPECT_FALSE(s.sandbox);
  EXPECT_EQ(s.scope, "s");
  EXPECT_EQ(s.auth_url, sber::DEFAULT_AUTH_URL);
  EXPECT_EQ(s.authorize_path, sber::DEFAULT_AUTHORIZE_PATH);
  EXPECT_EQ(s.token_path, sber::DEFAULT_TOKEN_PATH);
  // Likewise empty here, while the no-file defaults hold BUILTIN_BROKER_URL.
  EXPECT_EQ(s.broker_url, "");
  EXPECT_EQ(s.output_dir, "");
  EXPECT_EQ(s.profiles, std::vector<Profile>{Profile::defaults()});
  EXPECT_EQ(s.active_profile, 0u);
}

TEST_F(SberSettings, AnUnreadableFileGivesTheBuiltInDefaults) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no sandbox", R"({"redirect_uri": "r", "scope": "s", "use_broker": false})"},
      {"no scope", R"({"redirect_uri": "r", "sandbox": false, "use_broker": false})"},
      {"no redirect_uri", R"({"scope": "s", "sandbox": false, "use_broker": false})"},
      {"null accounts",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "profiles": [{"title": "a", "accounts": null}]})"},
      {"null profiles", R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "profiles": null})"},
      {"profile not an object", R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "profiles": ["a"]})"},
      {"negative active_profile", R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "active_profile": -1})"},
      {"active_profile as text", R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "active_profile": "0"})"},
      {"sandbox as text", R"({"redirect_uri": "r", "scope": "s", "sandbox": "false"})"},
      {"duplicate at the top", R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "scope": "t"})"},
      {"duplicate inside a profile",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "profiles": [{"title": "a", "title": "b"}]})"},
      {"duplicate inside a profile map",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": false,
           "profiles": [{"open_dates": {"4070": "2020-01-01", "4070": "2021-01-01"}}]})"},
      {"number in a date map",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "profiles": [{"last_downloaded": {"4070": 1}}]})"},
      {"legacy list of numbers", R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "selected_accounts": [1]})"},
      {"legacy token null", R"({"redirect_uri": "r", "scope": "s", "sandbox": false, "access_token": null})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"redirect_uri\": \"r\", \"scope\": \"s\", \"sandbox\": false}"},
      {"not UTF-8", "{\"redirect_uri\": \"\xFF\", \"scope\": \"s\", \"sandbox\": false}"},
      {"not JSON", "redirect_uri=r"},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    write_text(config(), c.text);
    bool not_read_whole = false;
    // Every case falls back to the whole of Settings::defaults(), not a merge with the parts that
    // did parse, and sets not_read_whole. A byte-order mark, a duplicate key at any depth, a null
    // and a wrong JSON type all count.
    EXPECT_EQ(Settings::load(dir(), not_read_whole), Settings::defaults()) << c.what;
    EXPECT_TRUE(not_read_whole) << c.what;
  }
}

// The ending shared by every report line for a secret this user's key cannot unprotect.
const std::string LOCKED = ": значение защищено ключом другого пользователя или повреждено";

TEST_F(SberSettings, TheReportNamesAFileThatCannotBeReadAndWhy) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string line;
  } cases[] = {
      {"a key twice",
       [](const fs::path& file) { write_text(file, R"({"redirect_uri": "r", "scope": "s", "profiles": [], "scope": "t"})"); },
       "не удалось прочитать sber_config.json: ключ \"scope\" повторяется"},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); },
       "не удалось прочитать sber_config.json: Is a directory"},
      {"1 TiB", [](const fs::path& file) { test_support::write_sparse(file, test_support::ONE_TIB); },
       "не удалось прочитать sber_config.json: файл больше 16 МиБ"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file or folder before make runs.
    fs::remove_all(config());
    c.make(config());
    store::LoadReport report;
    EXPECT_EQ(Settings::load(dir(), report), Settings::defaults()) << c.what;
    EXPECT_EQ(report.lines(), std::vector<std::string>{c.line}) << c.what;
    // Neither a file that cannot be read at all nor the duplicate-key text, which holds a profiles
    // key, is taken for the older layout.
    EXPECT_FALSE(sber::is_legacy_config(dir())) << c.what;
  }
}

TEST_F(SberSettings, TheReportNamesEverySecretThatCannotBeUnprotected) {
  Settings written;
  written.broker_api_key = "broker-key";
  written.profiles[0].title = "Основной";
  written.profiles[0].access_token = "token";
  Profile second = Profile::defaults();
  second.client_secret = "client-secret";
  second.refresh_token = "refresh";
  written.profiles.push_back(second);
  ASSERT_TRUE(written.save(dir()));
  // Overwrites the key after the save, so the saved secrets were protected with a key that no
  // longer matches.
  write_text(sandbox.key_file(), std::string(32, 'x'));  // another user's key, as far as this file goes

  store::LoadReport report;
  const Settings s = Settings::load(dir(), report);
  // unreadable stays empty because the JSON itself parsed; only the secrets failed.
  EXPECT_EQ(report.unreadable, std::nullopt);
  // Lines follow the file's order: the top-level broker key first, then each profile's secrets in
  // profile order. The second profile has no title, so its label falls back to its client_id.
  const std::vector<std::string> lines{
      "не удалось расшифровать broker_api_key из sber_config.json" + LOCKED,
      "не удалось расшифровать access_token аккаунта «Основной» из sber_config.json" + LOCKED,
      "не удалось расшифровать client_secret аккаунта «client_id 00000» из sber_config.json" + LOCKED,
      "не удалось расшифровать refresh_token аккаунта «client_id 00000» из sber_config.json" + LOCKED};
  EXPECT_EQ(report.lines(), lines);
  // locked_line looks a secret up by its path in the file, so a bare access_token matches nothing
  // in the profile layout.
  EXPECT_EQ(report.locked_line("broker_api_key"), lines[0]);
  EXPECT_EQ(report.locked_line("profiles[0].access_token"), lines[1]);
  EXPECT_EQ(report.locked_line("access_token"), std::nullopt);
  // A locked secret loads as empty. access_token_locked is set only where a token existed and
  // failed; profile 1 never had one.
  EXPECT_EQ(s.broker_api_key, "");
  EXPECT_EQ(s.profiles[0].access_token, "");
  EXPECT_TRUE(s.profiles[0].access_token_locked);
  EXPECT_FALSE(s.profiles[1].access_token_locked);

  // An older file's token that cannot be unprotected leaves the active profile without one, and says so.
  write_text(config(), R"({"redirect_uri": "r", "scope": "s", "sandbox": false,
                           "access_token": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  // Loading into the same report leaves only this load's line, so nothing from the first load
  // remains.
  const Settings legacy = Settings::load(dir(), report);
  EXPECT_EQ(report.lines(), std::vector<std::string>{"не удалось расшифровать access_token из sber_config.json" + LOCKED});
  EXPECT_TRUE(legacy.profiles[0].access_token_locked);
  // The locked top-level token moves into the active profile as locked, so that profile counts as
  // having no login.
  EXPECT_FALSE(legacy.profiles[0].has_login());
}

TEST_F(SberSettings, ReadsEveryKeyOfTheProfileLayout) {
  const Settings s = load_text(R"({
    "redirect_uri": "https://127.0.0.1:9000/cb",
    "scope": "openid",
    "sandbox": false,
    "auth_url": "https://auth.example",
    "authorize_path": "/a",
    "token_path": "/t",
    "profiles": [
      {"title": "Основной", "client_id": "11111", "client_secret": "cs", "access_token": "at",
       "refresh_token": "rt", "accounts": ["40702", "40701"], "last_downloaded": {"40702": "2024-01-05"},
       "open_dates": {"40701": "2020-02-02"}, "close_dates": {"40702": "2025-01-01"}},
      {"title": "Второй"}
    ],
    "active_profile": 1,
    "output_dir": "bank",
    "skip_existing": false,
    "use_broker": true,
    "broker_url": "https://broker.example",
    "broker_api_key": "key"
  })");
  EXPECT_EQ(s.redirect_uri, "https://127.0.0.1:9000/cb");
  EXPECT_EQ(s.scope, "openid");
  EXPECT_FALSE(s.sandbox);
  EXPECT_EQ(s.auth_url, "https://auth.example");
  EXPECT_EQ(s.authorize_path, "/a");
  EXPECT_EQ(s.token_path, "/t");
  ASSERT_EQ(s.profiles.size(), 2u);
  const Profile& p = s.profiles[0];
  EXPECT_EQ(p.title, "Основной");
  EXPECT_EQ(p.client_id, "11111");
  EXPECT_EQ(p.client_secret, "cs");
  EXPECT_EQ(p.access_token, "at");
  EXPECT_EQ(p.refresh_token, "rt");
  EXPECT_EQ(p.accounts, (std::vector<std::string>{"40702", "40701"}));
  EXPECT_EQ(p.last_downloaded, (std::map<std::string, std::string>{{"40702", "2024-01-05"}}));
  EXPECT_EQ(p.open_dates, (std::map<std::string, std::string>{{"40701", "2020-02-02"}}));
  EXPECT_EQ(p.close_dates, (std::map<std::string, std::string>{{"40702", "2025-01-01"}}));
  Profile second;
  second.title = "Второй";
  EXPECT_EQ(s.profiles[1], second) << "a profile with only a title is not filled from the default profile";
  EXPECT_EQ(s.active_profile, 1u);
  EXPECT_EQ(s.output_dir, "bank");
  EXPECT_FALSE(s.skip_existing);
  EXPECT_TRUE(s.use_broker);
  EXPECT_EQ(s.broker_url, "https://broker.example");
  EXPECT_EQ(s.broker_api_key, "key");
}

// A file of an older version may hold a broker's title and accounts as they came: they are read cleaned, and
// each date stays with its account.
TEST_F(SberSettings, TitlesAndAccountsOfAnOlderFileAreReadCleaned) {
  const Settings s = load_text(R"({
    "redirect_uri": "https://localhost:28016", "scope": "s", "sandbox": false,
    "profiles": [
      {"title": "Evil\n\u001b[2J\u001b]0;pwned\u0007 title", "accounts": ["40702\u001b[8m", "40701\u202e"],
       "last_downloaded": {"40702\u001b[8m": "2024-01-05"}, "open_dates": {"40701\u202e": "2020-02-02\n\u001b[2J"},
       "close_dates": {"40702\u001b[8m": "2025-01-01"}}
    ]
  })");
  ASSERT_EQ(s.profiles.size(), 1u);
  const Profile& p = s.profiles[0];
  // LF, ESC, BEL and the U+202E direction override each become U+FFFD, and the printable rest,
  // such as [2J, is kept.
  EXPECT_EQ(p.title, "Evil\uFFFD\uFFFD[2J\uFFFD]0;pwned\uFFFD title");
  EXPECT_EQ(p.accounts, (std::vector<std::string>{"40702\uFFFD[8m", "40701\uFFFD"}));
  // Map keys are cleaned the same way as the account list, so each date stays under the cleaned
  // account it belongs to.
  EXPECT_EQ(p.last_downloaded, (std::map<std::string, std::string>{{"40702\uFFFD[8m", "2024-01-05"}}));
  EXPECT_EQ(p.open_dates, (std::map<std::string, std::string>{{"40701\uFFFD", "2020-02-02\uFFFD\uFFFD[2J"}}));
  EXPECT_EQ(p.close_dates, (std::map<std::string, std::string>{{"40702\uFFFD[8m", "2025-01-01"}}));
}

TEST_F(SberSettings, EachKeyMissingInTurn) {
  // Holds every key of the profile layout, each with a value that differs from what its absence
  // gives.
  const platform::Json full = {
      {"redirect_uri", "https://localhost:5000"},
      {"scope", "openid"},
      {"sandbox", false},
      {"auth_url", "https://auth.example"},
      {"authorize_path", "/a"},
      {"token_path", "/t"},
      {"profiles", {{{"title", "a"}}, {{"title", "b"}, {"client_id", "22222"}}}},
      {"active_profile", 1},
      {"output_dir", "bank"},
      {"skip_existing", false},
      {"use_broker", true},
      {"broker_url", "https://broker.example"},
      {"broker_api_key", "key"},
  };
  const Settings all = load_text(full.dump());
  ASSERT_EQ(all.profiles.size(), 2u);
  ASSERT_EQ(all.active_profile, 1u);

  const struct {
    const char* key;
    std::function<void(Settings&)> expect;  // how the settings differ from those of the full file
  } cases[] = {
      {"redirect_uri", [](Settings& s) { s = Settings::defaults(); }},
      {"scope", [](Settings& s) { s = Settings::defaults(); }},
      {"sandbox", [](Settings& s) { s = Settings::defaults(); }},
      {"auth_url", [](Settings& s) { s.auth_url = sber::DEFAULT_AUTH_URL; }},
      {"authorize_path", [](Settings& s) { s.authorize_path = sber::DEFAULT_AUTHORIZE_PATH; }},
      {"token_path", [](Settings& s) { s.token_path = sber::DEFAULT_TOKEN_PATH; }},
      {"profiles",
       [](Settings& s) {
         s.profiles = {Profile::defaults()};
         s.active_profile = 0;  // 1 is past the end of the one added profile
       }},
      {"active_profile", [](Settings& s) { s.active_profile = 0; }},
      {"output_dir", [](Settings& s) { s.output_dir = ""; }},
      {"skip_existing", [](Settings& s) { s.skip_existing = true; }},
      {"use_broker", [](Settings& s) { s.use_broker = false; }},
      {"broker_url", [](Settings& s) { s.broker_url = ""; }},
      {"broker_api_key", [](Settings& s) { s.broker_api_key = ""; }},
  };
  for (const auto& c : cases) {
    platform::Json doc = full;
    // erase returning 1 proves the key was really in the document, so a misspelt table entry
    // cannot pass as a case.
    ASSERT_EQ(doc.erase(c.key), 1u) << c.key;
    Settings expected = all;
    // Losing redirect_uri, scope or sandbox drops the whole file to the defaults. Any other
    // missing key changes only its own value, except profiles, whose loss also resets
    // active_profile.
    c.expect(expected);
    EXPECT_EQ(load_text(doc.dump()), expected) << "without " << c.key;
  }
}

TEST_F(SberSettings, AnActiveIndexPastTheEndBecomesZero) {
  const Settings s = load_text(R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "active_profile": 5,
                                   "profiles": [{"title": "a"}, {"title": "b"}]})");
  // load turns an out-of-range index into 0, not into the last profile as active_profile_mut does:
  // 5 with two profiles gives 0.
  EXPECT_EQ(s.active_profile, 0u);
  EXPECT_EQ(s.profiles.size(), 2u);
}

TEST_F(SberSettings, FixUps) {
  const struct {
    const char* text;
    std::string redirect_uri, scope, auth_url, authorize_path, token_path;
  } cases[] = {
      {R"({"redirect_uri": "   ", "scope": "", "sandbox": true, "auth_url": "", "authorize_path": "",
           "token_path": ""})",
       "https://localhost:28016", std::string(sber::DEFAULT_SCOPE), "https://sbi.sberbank.ru:9443",
       "/ic/sso/api/v2/oauth/authorize", "/ic/sbbid/api/v1/oauth/token"},
      {R"({"redirect_uri": " https://localhost:1/ ", "scope": " ", "sandbox": true, "auth_url": " ",
           "authorize_path": " ", "token_path": " "})",
       " https://localhost:1/ ", " ", " ", " ", " "},  // only the redirect address is trimmed for the test
      {R"({"redirect_uri": "", "scope": "x", "sandbox": true})", "https://localhost:28016", "x",
       "https://sbi.sberbank.ru:9443", "/ic/sso/api/v2/oauth/authorize", "/ic/sbbid/api/v1/oauth/token"},
  };
  for (const auto& c : cases) {
    // An empty or blank redirect_uri and empty scope or paths take their defaults. A blank but
    // non-empty scope, URL or path is kept, and so is a padded redirect address.
    const Settings s = load_text(c.text);
    EXPECT_EQ(s.redirect_uri, c.redirect_uri) << c.text;
    EXPECT_EQ(s.scope, c.scope) << c.text;
    EXPECT_EQ(s.auth_url, c.auth_url) << c.text;
    EXPECT_EQ(s.authorize_path, c.authorize_path) << c.text;
    EXPECT_EQ(s.token_path, c.token_path) << c.text;
  }
}

TEST_F(SberSettings, SandboxFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    bool file_sandbox;
    bool expected;
  } cases[] = {
      {"FALSE", true, false}, {"false", true, false}, {"fAlSe", true, false}, {"0", true, false},
      {"no", true, true},     {" false", true, true}, {"false ", true, true}, {"1", false, true},
      {"true", false, true},  {"00", false, true},    {"", false, false},     {"", true, true},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // Only false in any letter case, or 0, turns sandbox off; 1, true and 00 turn it on. An empty
    // or unset variable leaves the file's value. no, " false" and "false " do not turn it off.
    ScopedEnv env("SBER_SANDBOX", c.value);
    const Settings s = load_text(fmt::format(R"({{"redirect_uri": "r", "scope": "s", "sandbox": {}}})",
                                             c.file_sandbox ? "true" : "false"));
    EXPECT_EQ(s.sandbox, c.expected) << (c.value ? "\"" + *c.value + "\"" : "unset") << " over " << c.file_sandbox;
  }
}

TEST_F(SberSettings, EnvironmentOverridesBecomePartOfTheSettings) {
  ScopedEnv redirect("SBER_REDIRECT_URI", " https://localhost:3000/cb ");
  ScopedEnv scope("SBER_SCOPE", "openid");
  ScopedEnv auth("SBER_AUTH_URL", "https://auth.test:9443");
  ScopedEnv sandbox_env("SBER_SANDBOX", "0");
  const Settings s = load_text(R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "auth_url": "a"})");
  EXPECT_EQ(s.redirect_uri, " https://localhost:3000/cb ") << "taken untrimmed";
  EXPECT_EQ(s.scope, "openid");
  EXPECT_EQ(s.auth_url, "https://auth.test:9443");
  EXPECT_FALSE(s.sandbox);

  // Overrides are not kept apart from the file's values: saving writes them into the file.
  ASSERT_TRUE(s.save(dir()));
  const std::string text = read_text(config());
  EXPECT_NE(text.find("\"redirect_uri\": \" https://localhost:3000/cb \""), std::string::npos) << text;
  EXPECT_NE(text.find("\"scope\": \"openid\""), std::string::npos);
  EXPECT_NE(text.find("\"auth_url\": \"https://auth.test:9443\""), std::string::npos);
  EXPECT_NE(text.find("\"sandbox\": false"), std::string::npos);
}

TEST_F(SberSettings, EmptyOrInvalidEnvironmentValuesAreIgnored) {
  // An empty value and bytes that are not UTF-8 are both ignored, so the file's scope and redirect
  // address stand.
  ScopedEnv scope("SBER_SCOPE", "");
  ScopedEnv redirect("SBER_REDIRECT_URI", "\xFF\xFE");
  const Settings s = load_text(MINIMAL);
  EXPECT_EQ(s.scope, "s");
  EXPECT_EQ(s.redirect_uri, "https://localhost:28016");
}

TEST_F(SberSettings, ClientIdAndSecretFromTheEnvironmentReachOnlyABlankActiveProfile) {
  ScopedEnv id("SBER_CLIENT_ID", "55555");
  ScopedEnv secret("SBER_CLIENT_SECRET", " s3cret ");
  // Only profile 1, the active one with a blank client_id, takes the variables. Profiles 0 and 2
  // have empty ids too but are left alone.
  const Settings s = load_text(R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "active_profile": 1,
      "profiles": [{"title": "a"}, {"title": "b", "client_id": "  "}, {"title": "c"}]})");
  EXPECT_EQ(s.profiles[0].client_id, "");
  EXPECT_EQ(s.profiles[1].client_id, "55555");
  EXPECT_EQ(s.profiles[1].client_secret, " s3cret ") << "moved as it is";
  EXPECT_EQ(s.profiles[2].client_id, "");

  const Settings kept = load_text(R"({"redirect_uri": "r", "scope": "s", "sandbox": true,
      "profiles": [{"client_id": "12121", "client_secret": "mine"}]})");
  // A profile that already has its own id and secret keeps both.
  EXPECT_EQ(kept.profiles[0].client_id, "12121");
  EXPECT_EQ(kept.profiles[0].client_secret, "mine");

  // With no file at all, the default profile's built-in id is not replaced by the variable, yet
  // the variable secret still lands in it.
  const Settings fresh = Settings::load(dir() / "nothing-here");
  EXPECT_EQ(fresh.profiles[0].client_id, sber::BUILTIN_CLIENT_ID)
      << "the added default profile already has a client id";
  EXPECT_EQ(fresh.profiles[0].client_secret, " s3cret ");
}

// The older layout keeps credentials, tokens, account list and download dates at the top level,
// with no profiles key.
constexpr const char* LEGACY = R"({
  "client_id": "77777",
  "client_secret": "legacy-secret",
  "redirect_uri": "https://localhost:28016",
  "scope": "openid",
  "sandbox": false,
  "access_token": "  legacy-access \n",
  "refresh_token": " legacy-refresh ",
  "selected_accounts": ["40702810000000000001", "40702810000000000002"],
  "last_downloaded": {"40702810000000000002": "2024-03-01", "40702810000000000001": "2024-02-01"}
})";

TEST_F(SberSettings, AnOlderSingleLoginFileMovesIntoTheProfile) {
  write_text(config(), LEGACY);
  EXPECT_TRUE(sber::is_legacy_config(dir()));
  const Settings s = Settings::load(dir());
  ASSERT_EQ(s.profiles.size(), 1u);
  const Profile& p = s.profiles[0];
  EXPECT_EQ(p.client_id, sber::BUILTIN_CLIENT_ID) << "the added default profile keeps the built-in client id";
  EXPECT_EQ(p.client_secret, "legacy-secret");
  // Tokens are trimmed on the move: "  legacy-access \n" becomes legacy-access.
  EXPECT_EQ(p.access_token, "legacy-access");
  EXPECT_EQ(p.refresh_token, "legacy-refresh");
  EXPECT_EQ(p.accounts, (std::vector<std::string>{"40702810000000000001", "40702810000000000002"}));
  EXPECT_EQ(p.last_downloaded, (std::map<std::string, std::string>{{"40702810000000000001", "2024-02-01"},
                                                                   {"40702810000000000002", "2024-03-01"}}));
  // The top-level fields are emptied, so the data lives only in the profile.
  EXPECT_TRUE(s.selected_accounts.empty());
  EXPECT_TRUE(s.last_downloaded.empty());
  EXPECT_EQ(s.access_token, "");
  EXPECT_EQ(s.refresh_token, "");
  // use_broker is false because the existing file lacks the key.
  EXPECT_FALSE(s.use_broker);

  ASSERT_TRUE(s.save(dir()));
  // One save writes the profile layout, and the file is no longer reported as older.
  EXPECT_FALSE(sber::is_legacy_config(dir()));
  auto saved = platform::parse_json(read_text(config()));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->contains("profiles"));
  for (const char* legacy :
       {"client_id", "client_secret", "selected_accounts", "last_downloaded", "access_token", "refresh_token"})
    EXPECT_FALSE(saved->contains(legacy)) << legacy;

  // Reloading the saved file gives the same profiles, so nothing is moved a second time.
  const Settings again = Settings::load(dir());
  EXPECT_EQ(again.profiles, s.profiles);
}

TEST_F(SberSettings, TheLegacyMoveFillsOnlyWhatTheActiveProfileLacks) {
  const Settings s = load_text(R"({
    "redirect_uri": "r", "scope": "s", "sandbox": true, "active_profile": 1,
    "client_id": "77777", "client_secret": "legacy-secret", "access_token": " a ", "refresh_token": " r ",
    "selected_accounts": ["1"], "last_downloaded": {"1": "2024-01-01"},
    "profiles": [
      {"title": "untouched"},
      {"title": "active", "client_id": " ", "client_secret": "own", "access_token": " \t", "refresh_token": "own-r",
       "accounts": ["2"], "last_downloaded": {}}
    ]
  })");
  // Only the active profile 1 is filled, and only where its own value is blank. client_id " "
  // becomes 77777 and access_token " \t" takes the trimmed legacy a. Its own secret, refresh token
  // and accounts stay, and its empty last_downloaded map takes the legacy map.
  EXPECT_EQ(s.profiles[0], Profile{.title = "untouched"});
  const Profile& p = s.profiles[1];
  EXPECT_EQ(p.client_id, "77777");
  EXPECT_EQ(p.client_secret, "own");
  EXPECT_EQ(p.access_token, "a");
  EXPECT_EQ(p.refresh_token, "own-r");
  EXPECT_EQ(p.accounts, std::vector<std::string>{"2"});
  EXPECT_EQ(p.last_downloaded, (std::map<std::string, std::string>{{"1", "2024-01-01"}}));
}

TEST_F(SberSettings, IsLegacyConfig) {
  EXPECT_FALSE(sber::is_legacy_config(dir())) << "no file";
  write_text(config(), MINIMAL);
  EXPECT_TRUE(sber::is_legacy_config(dir()));
  write_text(config(), "{damaged");
  EXPECT_TRUE(sber::is_legacy_config(dir())) << "a damaged file is re-saved at once too";
  // A "profiles" string, even as a list value, counts as the profile layout, while a key named
  // profiles_old does not.
  write_text(config(), R"({"note": ["profiles"]})");
  EXPECT_FALSE(sber::is_legacy_config(dir()));
  write_text(config(), R"({"profiles_old": []})");
  EXPECT_TRUE(sber::is_legacy_config(dir()));
}

TEST_F(SberSettings, UnknownKeysAreIgnoredAndTheFileIsKeptAsideAtTheNextSave) {
  const std::string original = R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "theme": "dark",
                    "profiles": [{"title": "a", "colour": [1, 2]}]})";
  // Unknown keys at the top level and inside a profile are dropped on save. The original is
  // therefore copied aside first, save reports that copy's path, and exactly one copy exists,
  // holding the original bytes.
  const Settings s = load_text(original);
  EXPECT_EQ(s.profiles[0].title, "a");
  auto saved = s.save(dir());
  ASSERT_TRUE(saved);
  const std::string text = read_text(config());
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  ASSERT_EQ(kept_aside_copies(config()), std::vector<fs::path>{saved->kept_aside.value()});
  EXPECT_EQ(read_text(*saved->kept_aside), original);
}

// Files that a save would lose something of: each is loaded and saved twice, as the window does (it forgets that the
// file was not read whole once a save has replaced it). Exactly one copy beside it holds its bytes.
TEST_F(SberSettings, AFileThatWouldLoseSomethingIsKeptAsideOnceBeforeItIsReplaced) {
  const struct {
    const char* what;
    std::string text;
    bool not_read_whole;
  } cases[] = {
      {"not JSON", R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "profiles": [{"title": "a"},]})", true},
      {"not UTF-8",
       "{\"redirect_uri\": \"\xFF\", \"scope\": \"s\", \"sandbox\": true, \"profiles\": []}", true},
      {"a duplicate key",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "profiles": [], "scope": "t"})", true},
      {"a wrong type", R"({"redirect_uri": "r", "scope": "s", "sandbox": "yes", "profiles": []})", true},
      {"no redirect_uri", R"({"scope": "s", "sandbox": true, "profiles": [{"client_secret": "c"}]})", true},
      {"Profiles for profiles",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "Profiles": [{"title": "a", "access_token": "t"}]})",
       false},
      {"a misspelt key in a profile",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "profiles": [{"title": "a", "acounts": ["1"]}]})",
       false},
      {"a misspelt top-level key",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "profiles": [], "broker_apikey": "k"})", false},
      {"the older single-login layout",
       R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "client_id": "12345", "client_secret": "c"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh subfolder, so copies from earlier cases are not counted.
    fs::remove_all(dir() / "case");
    fs::create_directory(dir() / "case");
    const fs::path file = dir() / "case" / "sber_config.json";
    write_text(file, c.text);
    bool not_read_whole = false;
    const Settings s = Settings::load(dir() / "case", not_read_whole);
    // Parse failures, a wrong type and a missing required key set not_read_whole. A misspelt or
    // unknown key and the older layout do not, yet saving would still lose them.
    EXPECT_EQ(not_read_whole, c.not_read_whole);

    auto first = s.save(dir() / "case", not_read_whole);
    auto second = s.save(dir() / "case");
    test_support::expect_kept_aside_once(file, c.text, first, second);
    ASSERT_TRUE(first && first->kept_aside);
    // The copy is named after the file, with .unreadable- then eight digits, a dash and six
    // digits.
    EXPECT_TRUE(std::regex_match(first->kept_aside->filename().string(),
                                 std::regex(R"(sber_config\.json\.unreadable-\d{8}-\d{6})")))
        << *first->kept_aside;
    // Reloading after the replacement gives the profiles that were loaded.
    EXPECT_EQ(Settings::load(dir() / "case").profiles, s.profiles);
  }
}

TEST_F(SberSettings, AFileUnreadableWhenLoadedIsKeptAsideEvenIfItReadsWhenSaved) {
  write_text(config(), "{damaged");
  bool not_read_whole = false;
  const Settings s = Settings::load(dir(), not_read_whole);
  ASSERT_TRUE(not_read_whole);

  // Mended by hand while the window held the defaults.
  const std::string mended = R"({"redirect_uri": "r", "scope": "s", "sandbox": true,
      "profiles": [{"title": "a", "client_secret": "mended-secret"}]})";
  write_text(config(), mended);
  // The flag from the failed load makes this save keep the file aside even though it now parses.
  // The copy holds the mended text on disk, not the damaged text loaded earlier.
  auto saved = s.save(dir(), not_read_whole);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->kept_aside.has_value());
  EXPECT_EQ(read_text(*saved->kept_aside), mended);
}

TEST_F(SberSettings, AReadableFileWithAccountsInItsDateMapsIsNeverKeptAside) {
  // As this version writes it, its secrets protected, and as a hand would write it, with a plain secret.
  Settings written;
  written.broker_api_key = "broker-key";
  written.profiles[0].access_token = "token";
  written.profiles[0].last_downloaded = {{"40702810000000000001", "2024-03-01"}};
  written.profiles[0].open_dates = {{"40702810000000000001", "2020-01-01"}};
  written.profiles[0].close_dates = {{"40702810000000000002", "2023-01-01"}};
  ASSERT_TRUE(written.save(dir()));
  const std::string by_hand = R"({"redirect_uri": "r", "scope": "s", "sandbox": true, "broker_api_key": "plain",
      "profiles": [{"title": "a", "last_downloaded": {"40702810000000000001": "2024-03-01"},
                    "open_dates": {"40702810000000000001": "2020-01-01"}, "close_dates": {}}]})";
  for (const std::string& text : {read_text(config()), by_hand}) {
    write_text(config(), text);
    // Starting the flag at true shows that load clears it.
    bool not_read_whole = true;
    const Settings s = Settings::load(dir(), not_read_whole);
    EXPECT_FALSE(not_read_whole);
    for (int i = 0; i < 2; ++i) {
      // Neither of two saves with load's flag makes a copy.
      auto saved = s.save(dir(), not_read_whole);
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->kept_aside, std::nullopt);
    }
    EXPECT_TRUE(kept_aside_copies(config()).empty()) << text;
  }
}

TEST_F(SberSettings, ASecretThisKeyCannotUnprotectKeepsTheFileAside) {
  Settings written;
  written.profiles[0].client_secret = "client-secret";
  ASSERT_TRUE(written.save(dir()));
  const std::string original = read_text(config());
  write_text(sandbox.key_file(), std::string(32, 'x'));  // another user's key, as far as this file goes

  bool not_read_whole = false;
  const Settings s = Settings::load(dir(), not_read_whole);
  // The secret that cannot be unprotected loads as empty, and the load counts as not whole.
  EXPECT_EQ(s.profiles[0].client_secret, "");
  EXPECT_TRUE(not_read_whole);
  // Also when the holder of the record has forgotten it: the file itself says so.
  auto saved = s.save(dir());
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->kept_aside.has_value());
  EXPECT_EQ(read_text(*saved->kept_aside), original);
}

TEST_F(SberSettings, ACopyThatCannotBeWrittenFailsTheSaveAndLeavesTheFile) {
  // 8000 r's and an unclosed profiles list: the file does not parse.
  const std::string damaged = "{\"redirect_uri\": \"" + std::string(8000, 'r') + "\", \"profiles\": [";
  write_text(config(), damaged);
  bool not_read_whole = false;
  const Settings s = Settings::load(dir(), not_read_whole);
  // The helper makes writing the copy fail and checks that save then fails with this prefix and
  // leaves the file in place.
  test_support::expect_a_failed_copy_to_stop_the_save(config(), "не удалось сохранить настройки: ",
                                                      [&] { return s.save(dir(), not_read_whole); });

  // Without the limit the same save goes through.
  auto saved = s.save(dir(), not_read_whole);
  ASSERT_TRUE(saved) << saved.error();
  // Once copying works, the same flag makes the copy, and it holds the damaged text.
  EXPECT_EQ(read_text(saved->kept_aside.value()), damaged);
}

TEST_F(SberSettings, SaveErrors) {
  auto r = Settings::defaults().save(dir() / "no-such-folder");
  ASSERT_FALSE(r);
  // The system's error text follows the fixed prefix.
  EXPECT_EQ(r.error(), "не удалось сохранить настройки: No such file or directory");

  // A plain file named data-home in the sandbox blocks the folder for the key, so no secret can be
  // protected.
  test_support::write_text(sandbox.folder.path() / "data-home", "not a folder");  // no key can be made
  Settings s;
  s.broker_api_key = "k";
  r = s.save(dir());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("не удалось сохранить настройки: не удалось создать папку ")) << r.error();
  EXPECT_FALSE(fs::exists(config())) << "no secret is ever written in the clear";
}

TEST_F(SberSettings, RoundTrip) {
  Settings s;
  s.redirect_uri = "https://localhost:1234";
  s.scope = "x y";
  s.sandbox = false;
  s.auth_url = "https://a";
  s.authorize_path = "/p";
  s.token_path = "/t";
  s.profiles = {Profile{.title = "a", .client_id = "1", .accounts = {"x"}, .open_dates = {{"x", "2020-01-01"}}},
                Profile{.title = "b", .client_secret = "c", .access_token = "d", .refresh_token = "e"}};
  s.active_profile = 1;
  s.output_dir = "out";
  s.skip_existing = false;
  s.use_broker = false;
  s.broker_url = "http://localhost:8080";
  s.broker_api_key = "k";
  // Every field is set away from its default, so the reload compares each one.
  ASSERT_TRUE(s.save(dir()));
  Settings expected = s;
  expected.client_id = "";  // never written, so an existing file has none
  EXPECT_EQ(Settings::load(dir()), expected);
}

TEST(SberProfile, Label) {
  const struct {
    Profile profile;
    std::string expected;
  } cases[] = {
      {Profile{.title = "  Основной  ", .client_id = "777"}, "Основной"},
      {Profile{.title = " \t", .client_id = " 777 "}, "client_id 777"},
      {Profile{.client_id = "777"}, "client_id 777"},
      {Profile{.title = " ", .client_id = "  "}, "без названия"},
      {Profile{}, "без названия"},
      {Profile::defaults(), "client_id 00000"},
      // A record made in memory (or a file edited by hand) still gives one line.
      {Profile{.title = "a\nb\x1b[2J"}, "a\\nb\\x1b[2J"},
      {Profile{.client_id = "7\r7"}, "client_id 7\\r7"},
  };
  // label uses the trimmed title if anything is left, else client_id with its trimmed value, else
  // the untitled text. Control characters come out as backslash escapes.
  for (const auto& c : cases) EXPECT_EQ(c.profile.label(), c.expected);
}

TEST(SberProfiles, CurrentAndActiveProfile) {
  Settings s;
  s.profiles = {Profile{.title = "a"}, Profile{.title = "b"}};
  s.active_profile = 1;
  EXPECT_EQ(s.current_profile().title, "b");
  // current_profile gives Profile::defaults() for an index past the end and changes nothing.
  // active_profile_mut instead clamps 5 to the last index, 1, and stores it.
  s.active_profile = 5;
  EXPECT_EQ(s.current_profile(), Profile::defaults());
  EXPECT_EQ(s.active_profile_mut().title, "b") << "an index past the end means the last profile";
  EXPECT_EQ(s.active_profile, 1u);

  // The returned reference edits the stored profile in place.
  s.active_profile_mut().access_token = "t";
  EXPECT_EQ(s.profiles[1].access_token, "t");

  // With no profiles, active_profile_mut appends a default profile, sets the index to 0 and
  // returns that new profile.
  s.profiles.clear();
  s.active_profile = 3;
  EXPECT_EQ(s.current_profile(), Profile::defaults());
  Profile& added = s.active_profile_mut();
  EXPECT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.active_profile, 0u);
  EXPECT_EQ(added, Profile::defaults());
}

TEST(SberOutputFolder, ResolvesAgainstTheProgramFolder) {
  test_support::SecretsSandbox sandbox;
  const fs::path& base = sandbox.folder.path();
  Settings s;
  // A blank output_dir with no mail settings saved gives the program folder joined with выписки.
  s.output_dir = "  ";
  EXPECT_EQ(s.output_folder(base), base / fs::path(u8"выписки")) << "no mail settings either";

  mail::Settings mail;
  mail.output_dir = "mail-out";
  // Once mail settings with a folder of their own are saved, an empty output_dir takes that
  // folder.
  ASSERT_TRUE(mail.save(base));
  s.output_dir = "";
  EXPECT_EQ(s.output_folder(base), base / "mail-out") << "the mail settings' folder";

  // A relative value is trimmed and joined to the program folder.
  s.output_dir = " bank ";
  EXPECT_EQ(s.output_folder(base), base / "bank");
  // An absolute value replaces the base, as std::filesystem's / does when the right-hand side is
  // absolute.
  s.output_dir = "/srv/Выписки";
  EXPECT_EQ(s.output_folder(base), fs::path(u8"/srv/Выписки"));
}

}  // namespace
