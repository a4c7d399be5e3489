// The application record of the window as it is built when the window opens.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/json.h"
#include "store/dates.h"
#include "support/kept_aside.h"
#include "support/sandbox.h"
#include "support/bank_setup.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::ScopedEnv;
using test_support::write_text;

class AppCreate : public ::testing::Test {
 protected:
  // The constructor body runs after sandbox and cleared_ are both built, so unset_bank_variables
  // records into cleared_ and each test starts with those bank variables unset.
  AppCreate() { test_support::unset_bank_variables(cleared_); }
  const fs::path& dir() const { return sandbox.folder.path(); }

  // Each test gets its own folder, reached through dir(), so the settings files and logs of one
  // test never meet another's.
  test_support::SecretsSandbox sandbox;

 private:
  ScopedEnv cleared_;
};

// The file has no "profiles" key and carries the login fields at the top level, so create() reads
// it in the older layout and rewrites it before returning.
TEST_F(AppCreate, AnOlderSingleLoginFileIsResavedInTheProfileLayoutAtOnce) {
  write_text(dir() / "sber_config.json", R"({
    "redirect_uri": "https://localhost:28016", "scope": "openid", "sandbox": false,
    "access_token": " legacy-access ", "selected_accounts": ["40702810000000000001"],
    "last_downloaded": {"40702810000000000001": "2024-02-01"}
  })");

  const app::App app = app::App::create(dir());

  // The file is read back from disk rather than from app, so the rewrite must already have
  // happened inside create().
  auto saved = platform::parse_json(read_text(dir() / "sber_config.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->contains("profiles"));
  for (const char* legacy : {"access_token", "selected_accounts", "last_downloaded"})
    EXPECT_FALSE(saved->contains(legacy)) << legacy;
  // Once rewritten, the folder no longer reads as the older layout, so a second start would not
  // convert it again.
  EXPECT_FALSE(sber::is_legacy_config(dir()));
  // The file on disk and the settings held in memory must agree, or a later save could change what
  // the user sees.
  EXPECT_EQ(sber::Settings::load(dir()), app.sber.settings);

  ASSERT_EQ(app.sber.settings.profiles.size(), 1u);
  const sber::Profile& p = app.sber.settings.profiles[0];
  // The token is stored trimmed: " legacy-access " becomes "legacy-access".
  EXPECT_EQ(p.access_token, "legacy-access");
  EXPECT_EQ(p.accounts, std::vector<std::string>{"40702810000000000001"});
  EXPECT_EQ(p.last_downloaded.at("40702810000000000001"), "2024-02-01");

  // The client was built from the same file: it has the token, but no certificate lies in the folder.
  ASSERT_TRUE(app.sber.client.has_value());
  // logged_in follows from the token alone; cert_loaded stays false because no certificate file
  // was written to the folder.
  EXPECT_TRUE(app.sber.logged_in);
  EXPECT_FALSE(app.sber.cert_loaded);
  EXPECT_EQ(app.sber.cert_path, std::nullopt);
}

// "Profiles" with a capital P is not the "profiles" key, so the file reads as the older layout,
// only partly, and is kept aside before the start rewrites it.
TEST_F(AppCreate, ADamagedOlderFileIsKeptAsideByTheSaveAtStartAndTheStartUpLogNamesTheCopy) {
  const std::string damaged = R"({"redirect_uri": "https://localhost:28016", "scope": "openid", "sandbox": false,
    "Profiles": [{"title": "Основной", "client_secret": "secret", "access_token": "token"}]})";
  write_text(dir() / "sber_config.json", damaged);

  app::App app = app::App::create(dir());
  const std::vector<fs::path> copies = test_support::kept_aside_copies(dir() / "sber_config.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(copies[0]), damaged);
  EXPECT_THAT(read_text(dir() / "logs" / "startup.log"),
              ::testing::HasSubstr("] Прежний файл sber_config.json прочитан не полностью, он сохранён как " +
                                   copies[0].filename().string() + "\n"));
  // At start the note about the copy goes only to the startup log; kept_aside is meant for the
  // open window's tab and stays empty.
  EXPECT_EQ(app.sber.kept_aside, std::nullopt) << "the window is not open yet";
  EXPECT_FALSE(sber::is_legacy_config(dir()));

  // The window's later saves find the file it wrote itself.
  ASSERT_TRUE(app.sber.save());
  ASSERT_TRUE(app.sber.save());
  EXPECT_EQ(test_support::kept_aside_copies(dir() / "sber_config.json"), copies);
}

// "sandbox" holds a string where a boolean belongs and "limit" is negative, so both files load as
// their defaults with the not-read-whole flags set.
TEST_F(AppCreate, DamagedFilesLoadedAsTheDefaultsAreKeptAsideByTheFirstSaveOnly) {
  // The quoted name "profiles" is there, so nothing is saved at start.
  const std::string sber_damaged = R"({"redirect_uri": "r", "scope": "s", "sandbox": "no", "profiles": []})";
  const std::string mail_damaged = R"({"user": "clerk", "password": "secret", "limit": -1})";
  write_text(dir() / "sber_config.json", sber_damaged);
  write_text(dir() / "mail_config.json", mail_damaged);

  app::App app = app::App::create(dir());
  // Because "profiles" is present the file is not the older layout, so create() leaves the damaged
  // text on disk untouched.
  EXPECT_EQ(read_text(dir() / "sber_config.json"), sber_damaged);
  EXPECT_TRUE(app.sber.settings_not_read_whole);
  EXPECT_TRUE(app.mail.config_not_read_whole);
  EXPECT_EQ(app.sber.settings, sber::Settings::defaults());
  EXPECT_EQ(app.mail.config, mail::Settings::defaults());

  // Saving twice checks that only the first save keeps the damaged file aside: the second finds a
  // file the window wrote and makes no copy.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(app.sber.save());
    ASSERT_TRUE(app.mail.save_config());
  }
  // Each row pairs a file with its damaged text and the kept_aside line that its tab received from
  // the first save.
  const struct {
    std::string name;
    std::string damaged;
    std::optional<std::string> line;
  } files[] = {{"sber_config.json", sber_damaged, app.sber.kept_aside},
               {"mail_config.json", mail_damaged, app.mail.kept_aside}};
  for (const auto& file : files) {
    const std::vector<fs::path> copies = test_support::kept_aside_copies(dir() / file.name);
    ASSERT_EQ(copies.size(), 1u) << file.name;
    EXPECT_EQ(read_text(copies[0]), file.damaged);
    // The tab's line is the same sentence the startup log carries after "] ", without the trailing
    // newline.
    EXPECT_EQ(file.line, fmt::format("Прежний файл {} прочитан не полностью, он сохранён как {}", file.name,
                                     copies[0].filename().string()));
  }
  // A successful save clears the flag, which is why the second loop round made no copy.
  EXPECT_FALSE(app.sber.settings_not_read_whole);
  EXPECT_FALSE(app.mail.config_not_read_whole);
}

TEST_F(AppCreate, WhatALoadCouldNotTakeGoesToTheStartUpLogAndStaysForTheTabsUntilASave) {
  // The repeated "scope" key makes the whole file rejected, so every field takes its default, not
  // the first or the last value.
  write_text(dir() / "sber_config.json", R"({"redirect_uri": "r", "scope": "s", "profiles": [], "scope": "t"})");
  write_text(dir() / "mail_config.json",
             R"({"user": "clerk", "password": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");

  app::App app = app::App::create(dir());
  const std::string sber_line = "не удалось прочитать sber_config.json: ключ \"scope\" повторяется";
  const std::string mail_line = "не удалось расшифровать password из mail_config.json: значение защищено ключом "
                                "другого пользователя или повреждено";
  // The load lines stay in the state so the tabs can show them after the startup log has been
  // written.
  EXPECT_EQ(app.sber.settings_load_lines, std::vector<std::string>{sber_line});
  EXPECT_EQ(app.mail.config_load_lines, std::vector<std::string>{mail_line});
  EXPECT_EQ(app.sber.settings, sber::Settings::defaults());
  // The mail file still yields its user although the password could not be decrypted: one bad
  // field does not drop the rest.
  EXPECT_EQ(app.mail.config.user, "clerk");
  const std::string log = read_text(dir() / "logs" / "startup.log");
  // Each log line ends with "] " followed by the message and a newline, which is all the test pins
  // down of the line's format.
  EXPECT_THAT(log, ::testing::HasSubstr("] " + sber_line + "\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("] " + mail_line + "\n"));

  ASSERT_TRUE(app.sber.save());
  ASSERT_TRUE(app.mail.save_config());
  // A save writes a file that loads whole, so the lines about the older load are dropped.
  EXPECT_TRUE(app.sber.settings_load_lines.empty());
  EXPECT_TRUE(app.mail.config_load_lines.empty());
}

// A damaged file without logins reads as one of the older layout, which the start writes anew after keeping it
// aside: the tab still names what could not be read.
TEST_F(AppCreate, ADamagedFileThatTheStartWritesAnewIsStillNamedForTheTab) {
  // With no "profiles" key the file reads as the older layout, so the start keeps it aside and
  // rewrites it, yet the repeated key is still reported.
  write_text(dir() / "sber_config.json", R"({"output_dir": "a", "output_dir": "b"})");
  app::App app = app::App::create(dir());
  EXPECT_EQ(app.sber.settings_load_lines,
            std::vector<std::string>{"не удалось прочитать sber_config.json: ключ \"output_dir\" повторяется"});
  EXPECT_EQ(test_support::kept_aside_copies(dir() / "sber_config.json").size(), 1u);
}

// A file too large to read is not read: the window opens with the defaults, and a save keeps the file aside as a
// second link to it before it writes the file anew.
TEST_F(AppCreate, SettingsFilesTooLargeToReadNeverEndTheWindow) {
  for (const char* name : {"sber_config.json", "mail_config.json"}) {
    // The file is sparse, so it claims a size of one TiB without the data being written.
    test_support::write_sparse(dir() / name, test_support::ONE_TIB);
  }
  app::App app = app::App::create(dir());
  EXPECT_EQ(app.sber.settings, sber::Settings::defaults());
  EXPECT_EQ(app.mail.config, mail::Settings::defaults());
  // The size limit is checked before any reading, so the file is rejected by its size alone.
  EXPECT_EQ(app.sber.settings_load_lines,
            std::vector<std::string>{"не удалось прочитать sber_config.json: файл больше 16 МиБ"});
  EXPECT_EQ(app.mail.config_load_lines,
            std::vector<std::string>{"не удалось прочитать mail_config.json: файл больше 16 МиБ"});

  ASSERT_TRUE(app.sber.save());
  ASSERT_TRUE(app.mail.save_config());
  for (const char* name : {"sber_config.json", "mail_config.json"}) {
    const std::vector<fs::path> copies = test_support::kept_aside_copies(dir() / name);
    ASSERT_EQ(copies.size(), 1u) << name;
    // The copy keeps the full size of the original, while the rewritten file below is small.
    EXPECT_EQ(fs::file_size(copies[0]), test_support::ONE_TIB) << name;
    EXPECT_LT(fs::file_size(dir() / name), 4096u) << name;
  }
  // One report is shared by both loads; both checks find it empty, so neither rewritten file gives
  // a load line.
  store::LoadReport report;
  sber::Settings::load(dir(), report);
  EXPECT_EQ(report.lines(), std::vector<std::string>{});
  mail::Settings::load(dir(), report);
  EXPECT_EQ(report.lines(), std::vector<std::string>{});
}

TEST_F(AppCreate, AFileInTheProfileLayoutIsLeftAsItIs) {
  sber::Settings settings;
  // A default Settings already holds a first profile, which is given a title here.
  settings.profiles[0].title = "Основной";
  ASSERT_TRUE(settings.save(dir()));
  // The write time is taken so that a rewrite with identical text would still be caught.
  const auto before = fs::last_write_time(dir() / "sber_config.json");
  const std::string text = read_text(dir() / "sber_config.json");

  const app::App app = app::App::create(dir());
  EXPECT_EQ(read_text(dir() / "sber_config.json"), text);
  EXPECT_EQ(fs::last_write_time(dir() / "sber_config.json"), before);
  EXPECT_EQ(app.sber.settings.profiles[0].title, "Основной");
  // The saved profile has no access token, so the window opens logged out.
  EXPECT_FALSE(app.sber.logged_in);
}

TEST_F(AppCreate, EveryOtherFieldTakesItsInitialValue) {
  mail::Settings mail_settings;
  mail_settings.user = "clerk@example.com";
  mail_settings.auto_minutes = 15;
  ASSERT_TRUE(mail_settings.save(dir()));

  const app::App app = app::App::create(dir());
  // With no sber file there is nothing to convert, and create() writes no file of its own.
  EXPECT_FALSE(fs::exists(dir() / "sber_config.json")) << "no file, nothing to re-save";
  EXPECT_EQ(app.tab, app::Tab::Home);
  EXPECT_EQ(app.home_name, "мир");
  EXPECT_EQ(app.home_clicks, 0u);
  EXPECT_EQ(app.statements_demo.last_file, std::nullopt);
  EXPECT_EQ(app.statements_demo.error, std::nullopt);
  EXPECT_EQ(app.statements_demo.created, 0u);

  const app::SberState& s = app.sber;
  EXPECT_EQ(s.settings, sber::Settings::defaults());
  EXPECT_TRUE(s.client.has_value());
  // One expression covers all five flags: each must be false for the check to pass.
  EXPECT_FALSE(s.login || s.download_rx || s.busy() || s.logged_in || s.cert_loaded);
  EXPECT_EQ(s.status, "");
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.login_page, std::nullopt);
  EXPECT_EQ(s.cert_password, "");
  EXPECT_EQ(s.broker_status, std::nullopt);
  EXPECT_TRUE(s.accounts.empty() && s.tasks.empty() && s.skipped.empty() && s.errors.empty() && s.files.empty());
  // The four inputs are joined, so the check passes only if each is empty.
  EXPECT_EQ(s.code_input + s.access_token_input + s.refresh_token_input + s.manual_account, "");
  // Every date field starts at today, read once here and compared to all four.
  const std::string today = sber::today();
  EXPECT_EQ(s.start_date, today);
  EXPECT_EQ(s.one_date, today);
  EXPECT_EQ(s.from_date, today);
  EXPECT_EQ(s.to_date, today);
  EXPECT_EQ(s.mode, app::DownloadMode::SinceLast);
  EXPECT_TRUE(s.all_profiles);
  // Both tabs keep the folder given to create(), used as the program folder.
  EXPECT_EQ(s.program_folder, dir());

  const app::MailTab& m = app.mail;
  EXPECT_EQ(m.config, mail_settings);
  EXPECT_FALSE(m.rx || m.busy);
  EXPECT_EQ(m.status + m.check_result, "");
  EXPECT_EQ(m.error, std::nullopt);
  EXPECT_TRUE(m.log.empty() && m.files.empty());
  EXPECT_EQ(m.next_auto, std::nullopt);
  EXPECT_EQ(m.collected, 0u);
  EXPECT_EQ(m.program_folder, dir());
}

}  // namespace
