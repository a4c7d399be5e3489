/*
 * Tests loading and saving of the mail settings file and the mailbox checkpoint file in a folder.
 * Settings loading is forgiving: a missing key, or an empty or zero value for some keys, takes its
 * default. A file that cannot be read whole gives the full defaults, signalled by a flag or named
 * in a store::LoadReport. Saving writes fixed bytes with the password protected, and first keeps
 * aside a copy of any file the rewrite would lose something from. Checkpoint loading is strict:
 * only a missing file is empty, and every malformed one fails with a reason naming the key and
 * entry.
 */
#include "store/mail_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/protect.h"
#include "store/dates.h"
#include "support/kept_aside.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using mail::Checkpoint;
using mail::Settings;
using test_support::kept_aside_copies;
using test_support::read_text;
using test_support::write_text;

class MailSettings : public ::testing::Test {
 protected:
  // Holds the folder under test and the protection key location checked through key_file(); gtest
  // builds a new fixture for each test, so each test gets its own sandbox.
  test_support::SecretsSandbox sandbox;
  // Load and save take this folder, not a file path, and name mail_config.json and mail_state.json
  // inside it themselves, as their error messages show.
  const fs::path& dir() const { return sandbox.folder.path(); }
  // The settings file that Settings::load and Settings::save use inside dir().
  fs::path config() const { return dir() / "mail_config.json"; }
  // The checkpoint file that Checkpoint::load and Checkpoint::save use inside dir().
  fs::path state() const { return dir() / "mail_state.json"; }
};

// Every key with a value other than its default.
constexpr const char* FULL_FILE = R"({
  "host": "imap.example.org",
  "port": 1993,
  "user": "statements@example.org",
  "password": "plain-from-an-older-file",
  "mailbox": "Банк",
  "limit": 50,
  "output_dir": "archive",
  "auto_enabled": false,
  "auto_minutes": 15
})";

// Builds the Settings that FULL_FILE must load as, so tests can compare whole objects, or start
// from it and put one field back to its default.
Settings full_settings() {
  Settings s;
  s.host = "imap.example.org";
  s.port = 1993;
  s.user = "statements@example.org";
  s.password = "plain-from-an-older-file";
  s.mailbox = "Банк";
  s.limit = 50;
  s.output_dir = "archive";
  s.auto_enabled = false;
  s.auto_minutes = 15;
  return s;
}

// With no file, load returns exactly defaults(); the field checks pin those defaults, which must
// also agree with the bytes SavesTheExactBytes expects.
TEST_F(MailSettings, DefaultsWithoutAFile) {
  const Settings s = Settings::load(dir());
  EXPECT_EQ(s, Settings::defaults());
  EXPECT_EQ(s.host, "imap.yandex.ru");
  EXPECT_EQ(s.port, 993);
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.mailbox, "INBOX");
  EXPECT_EQ(s.limit, 20u);
  EXPECT_EQ(s.output_dir, "");
  EXPECT_TRUE(s.auto_enabled);
  EXPECT_EQ(s.auto_minutes, 60u);
}

// Every key in FULL_FILE differs from its default, so a key ignored on reading would show up as a
// difference.
TEST_F(MailSettings, ReadsEveryKey) {
  write_text(config(), FULL_FILE);
  EXPECT_EQ(Settings::load(dir()), full_settings());
}

// Drops each key in turn from FULL_FILE and expects only that field to fall back, which shows each
// key is read on its own.
TEST_F(MailSettings, AMissingKeyTakesItsDefault) {
  const char* keys[] = {"host", "port", "user", "password", "mailbox", "limit", "output_dir", "auto_enabled",
                        "auto_minutes"};
  for (const char* key : keys) {
    // The full file without the line of this key (and a trailing comma mended).
    std::string text = FULL_FILE;
    // The pattern includes the two-space indent and both quotes, so it matches only the line where
    // this key is written; start is where that line begins.
    const auto start = text.find(std::string("  \"") + key + "\"");
    const auto end = text.find('\n', start);
    // end - start + 1 also counts the newline, so the whole line goes.
    text.erase(start, end - start + 1);
    // Only dropping the last key, auto_minutes, leaves the previous line ending in ",\n}" at the
    // very end (last + 3 equals the size). That comma is erased because invalid JSON would give
    // all defaults instead of the one default under test.
    if (auto last = text.rfind(",\n}"); last != std::string::npos && last + 3 == text.size()) text.erase(last, 1);

    Settings expected = full_settings();
    // A default-constructed Settings carries the defaults, as FixUpsAreExact also assumes; it
    // supplies the one field to restore.
    const Settings defaults;
    if (std::string_view(key) == "host") expected.host = defaults.host;
    if (std::string_view(key) == "port") expected.port = defaults.port;
    if (std::string_view(key) == "user") expected.user = defaults.user;
    if (std::string_view(key) == "password") expected.password = defaults.password;
    if (std::string_view(key) == "mailbox") expected.mailbox = defaults.mailbox;
    if (std::string_view(key) == "limit") expected.limit = defaults.limit;
    if (std::string_view(key) == "output_dir") expected.output_dir = defaults.output_dir;
    if (std::string_view(key) == "auto_enabled") expected.auto_enabled = defaults.auto_enabled;
    if (std::string_view(key) == "auto_minutes") expected.auto_minutes = defaults.auto_minutes;

    // Each round overwrites the same file, so nothing from an earlier round remains.
    write_text(config(), text);
    // The message shows the edited text, so a failure shows which key's removal broke loading.
    EXPECT_EQ(Settings::load(dir()), expected) << "without " << key << ":\n" << text;
  }
}

TEST_F(MailSettings, FixUpsAreExact) {
  // An empty host or mailbox and a zero port, limit or auto_minutes are replaced by their defaults
  // while user u still loads. The file is not rejected; each key is replaced on its own.
  write_text(config(), R"({"host": "", "port": 0, "mailbox": "", "limit": 0, "auto_minutes": 0, "user": "u"})");
  Settings expected;
  expected.user = "u";
  EXPECT_EQ(Settings::load(dir()), expected);

  // Only exactly empty strings are replaced: strings of blanks are kept untouched, not trimmed.
  write_text(config(), R"({"host": "   ", "mailbox": " ", "output_dir": "  "})");
  const Settings blanks = Settings::load(dir());
  EXPECT_EQ(blanks.host, "   ") << "a host of blanks is not empty";
  EXPECT_EQ(blanks.mailbox, " ");
  EXPECT_EQ(blanks.output_dir, "  ");
}

// Every case sets user to u, so a load that kept part of the file would show that user; getting
// the defaults shows the whole file is dropped.
TEST_F(MailSettings, AnUnreadableFileGivesTheDefaults) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"port out of range", R"({"user": "u", "port": 70000})"},
      {"negative port", R"({"user": "u", "port": -1})"},
      {"port as text", R"({"user": "u", "port": "993"})"},
      {"port with a fraction", R"({"user": "u", "port": 993.5})"},
      {"negative limit", R"({"user": "u", "limit": -20})"},
      {"interval beyond 32 bits", R"({"user": "u", "auto_minutes": 4294967296})"},
      {"flag as text", R"({"user": "u", "auto_enabled": "yes"})"},
      {"null text", R"({"user": null})"},
      {"host twice", R"({"user": "u", "host": "a.example", "host": "b.example"})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"user\": \"u\"}"},
      {"not UTF-8", "{\"user\": \"\xC0\xAF\"}"},
      {"not JSON", "user = u"},
      {"cut short", R"({"user": "u", )"},
      {"not an object", R"(["user", "u"])"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    write_text(config(), c.text);
    // Starts false so the check below shows that load set it.
    bool not_read_whole = false;
    // This overload reports through the bool that the file was not read whole.
    EXPECT_EQ(Settings::load(dir(), not_read_whole), Settings::defaults()) << c.what;
    EXPECT_TRUE(not_read_whole) << c.what;
  }
}

// saved_output_dir must match a full load for every text: whole, partly filled, out of range, with
// a repeated key, with a value of the wrong type, or damaged. Padding blanks are kept as load
// keeps them.
TEST_F(MailSettings, TheSavedOutputDirIsWhatLoadingGivesWithoutThePassword) {
  const std::string cases[] = {
      FULL_FILE,
      R"({"output_dir": "  /srv/Выписки "})",
      R"({"user": "u"})",
      R"({"output_dir": "archive", "port": 70000})",
      R"({"output_dir": "archive", "output_dir": "other"})",
      R"({"output_dir": 5})",
      "{damaged",
  };
  for (const std::string& text : cases) {
    write_text(config(), text);
    EXPECT_EQ(mail::saved_output_dir(dir()), Settings::load(dir()).output_dir) << text;
  }
  // With no file at all, the folder is empty, as in the defaults.
  fs::remove(config());
  EXPECT_EQ(mail::saved_output_dir(dir()), "");

  // A protected password is left as it is: the user's key is neither made nor read for the folder.
  write_text(config(), R"({"password": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "output_dir": "archive"})");
  // The folder is read without unprotecting the password, so the protected value need not be valid
  // here.
  EXPECT_EQ(mail::saved_output_dir(dir()), "archive");
  // No key file appears: asking only for the folder never creates the user's protection key.
  EXPECT_FALSE(fs::exists(sandbox.key_file()));
}

// Each case gives exactly one report line. Three cases make the file unreadable; the fourth leaves
// it readable but holds a protected password that cannot be unprotected. In all four the password
// loads empty.
TEST_F(MailSettings, TheReportNamesAFileThatCannotBeReadOrAPasswordThatCannotBeUnprotected) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string line;
  } cases[] = {
      {"a key twice", [](const fs::path& file) { write_text(file, R"({"output_dir": "a", "output_dir": "b"})"); },
       "не удалось прочитать mail_config.json: ключ \"output_dir\" повторяется"},
      {"a folder", [](const fs::path& file) { fs::create_directory(file); },
       "не удалось прочитать mail_config.json: Is a directory"},
      {"1 TiB", [](const fs::path& file) { test_support::write_sparse(file, test_support::ONE_TIB); },
       "не удалось прочитать mail_config.json: файл больше 16 МиБ"},
      {"another user's password",
       [](const fs::path& file) {
         write_text(file, R"({"output_dir": "archive", "password": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
       },
       "не удалось расшифровать password из mail_config.json: значение защищено ключом другого пользователя или "
       "повреждено"},
  };
  for (const auto& c : cases) {
    // remove_all rather than remove, because the folder case leaves a directory at config() that
    // the next case must clear.
    fs::remove_all(config());
    c.make(config());
    store::LoadReport report;
    const Settings s = Settings::load(dir(), report);
    // The one line names only the file, plus a reason: the repeated key, the system error text or
    // the 16 MiB size cap.
    EXPECT_EQ(report.lines(), std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(s.password, "") << c.what;
    const bool readable = !report.unreadable;
    // A locked line for the password is recorded only when the file itself was read, which is the
    // last case; an unreadable file gives no line per key.
    EXPECT_EQ(report.locked_line("password").has_value(), readable) << c.what;
    // On failure, read_saved_output_dir carries the same message as the report, while
    // saved_output_dir below turns that failure into an empty folder. A password that cannot be
    // unprotected stops neither from giving archive.
    EXPECT_EQ(mail::read_saved_output_dir(dir()), readable ? Result<std::string>("archive") : fail(c.line)) << c.what;
    EXPECT_EQ(mail::saved_output_dir(dir()), readable ? "archive" : "") << c.what;
  }
}

// A directory at the settings path counts as an unreadable file, so load still returns the
// defaults.
TEST_F(MailSettings, AFolderInPlaceOfTheFileGivesTheDefaults) {
  fs::create_directory(config());
  EXPECT_EQ(Settings::load(dir()), Settings::defaults());
}

// An unknown key is skipped without counting as a partial read; only save notices that rewriting
// would drop it.
TEST_F(MailSettings, UnknownKeysAreIgnoredAndTheFileIsKeptAsideAtTheNextSave) {
  const std::string original = R"({"user": "u", "signature": {"any": ["thing"]}})";
  write_text(config(), original);
  bool not_read_whole = true;
  Settings s = Settings::load(dir(), not_read_whole);
  EXPECT_EQ(s.user, "u");
  EXPECT_FALSE(not_read_whole) << "read whole; only the save looks for what it would lose";
  // Save takes the load flag and also makes its own check: here the flag is false, yet a copy is
  // kept because the unknown key would be lost.
  auto saved = s.save(dir(), not_read_whole);
  ASSERT_TRUE(saved);
  // The rewritten file no longer holds the unknown key.
  EXPECT_EQ(read_text(config()).find("signature"), std::string::npos);
  // Exactly one copy exists beside the file, and save's result names it.
  ASSERT_EQ(kept_aside_copies(config()), std::vector<fs::path>{saved->kept_aside.value()});
  // The copy holds the original bytes unchanged.
  EXPECT_EQ(read_text(*saved->kept_aside), original);
}

// Loaded and saved twice, as the window does (it forgets that the file was not read whole once a save has replaced
// it): exactly one copy, holding the file's bytes.
TEST_F(MailSettings, AFileThatWouldLoseSomethingIsKeptAsideOnceBeforeItIsReplaced) {
  // Each case gives the text and whether load should report it as not read whole; the misspelt key
  // reads whole yet is still copied at save time, like any unknown key.
  const struct {
    const char* what;
    std::string text;
    bool not_read_whole;
  } cases[] = {
      {"a port above 65535", R"({"user": "clerk", "password": "secret", "port": 70000})", true},
      {"not JSON", R"({"user": "clerk", "password": "secret",)", true},
      {"a misspelt key", R"({"user": "clerk", "pasword": "secret"})", false},
      {"a password this key cannot unprotect",
       R"({"user": "clerk", "password": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies left by the previous case are removed first, because kept_aside_copies lists every
    // copy beside the file and the helper expects exactly one.
    for (const fs::path& copy : kept_aside_copies(config())) fs::remove(copy);
    write_text(config(), c.text);
    bool not_read_whole = false;
    const Settings s = Settings::load(dir(), not_read_whole);
    EXPECT_EQ(not_read_whole, c.not_read_whole);

    // Only the first save gets the load flag. The second gets none and must find nothing to lose
    // in the file the first one wrote.
    auto first = s.save(dir(), not_read_whole);
    auto second = s.save(dir());
    test_support::expect_kept_aside_once(config(), c.text, first, second);
    // The file left behind loads back as the settings that were saved, whatever the original text
    // held.
    EXPECT_EQ(Settings::load(dir()), s);
  }
}

// A file with every key and one with a single key both lose nothing when rewritten, and neither
// does a second save over the first one's output.
TEST_F(MailSettings, AFileThatLosesNothingIsNeverKeptAside) {
  for (const std::string& text : {std::string(FULL_FILE), std::string(R"({"user": "u"})")}) {
    write_text(config(), text);
    const Settings s = Settings::load(dir());
    ASSERT_TRUE(s.save(dir()));
    ASSERT_TRUE(s.save(dir()));
  }
  EXPECT_TRUE(kept_aside_copies(config()).empty());
}

TEST_F(MailSettings, ACopyThatCannotBeWrittenFailsTheSaveAndLeavesTheFile) {
  // Port 70000 makes the file unreadable, so the save must keep a copy first. The helper makes
  // that copy fail and expects the save to fail with this prefix and leave the file as it was.
  write_text(config(), R"({"user": ")" + std::string(8000, 'u') + R"(", "port": 70000})");
  bool not_read_whole = false;
  const Settings s = Settings::load(dir(), not_read_whole);
  test_support::expect_a_failed_copy_to_stop_the_save(config(), "не удалось сохранить mail_config.json: ",
                                                      [&] { return s.save(dir(), not_read_whole); });
}

// The layout is fixed: two-space indent, keys in this order, every key written even at its
// default, an empty password as an empty string, and no newline after the closing brace.
TEST_F(MailSettings, SavesTheExactBytes) {
  ASSERT_TRUE(Settings::defaults().save(dir()));
  EXPECT_EQ(read_text(config()),
            "{\n"
            "  \"host\": \"imap.yandex.ru\",\n"
            "  \"port\": 993,\n"
            "  \"user\": \"\",\n"
            "  \"password\": \"\",\n"
            "  \"mailbox\": \"INBOX\",\n"
            "  \"limit\": 20,\n"
            "  \"output_dir\": \"\",\n"
            "  \"auto_enabled\": true,\n"
            "  \"auto_minutes\": 60\n"
            "}");
}

// The password mixes ASCII and Cyrillic so that neither part may appear in the file, and the
// folder holds a backslash to check JSON escaping.
TEST_F(MailSettings, ThePasswordIsWrittenProtectedAndReadBack) {
  Settings s = full_settings();
  s.password = "p@ss пароль";
  s.output_dir = "D:\\Выписки";
  ASSERT_TRUE(s.save(dir()));
  const std::string text = read_text(config());
  EXPECT_EQ(text.find("p@ss"), std::string::npos);
  EXPECT_EQ(text.find("пароль"), std::string::npos);
  // The protected form is a string starting with enc:v1:.
  EXPECT_NE(text.find("\"password\": \"enc:v1:"), std::string::npos) << text;
  // In the file the single backslash is doubled, as JSON escaping requires.
  EXPECT_NE(text.find("\"output_dir\": \"D:\\\\Выписки\""), std::string::npos) << text;
  // Loading unprotects the password and gives back exactly the saved settings.
  EXPECT_EQ(Settings::load(dir()), s);
}

// A plain password in the file loads as it stands, is written protected at the next save, and
// still loads as the same text.
TEST_F(MailSettings, AnOlderPlainPasswordIsRewrittenProtected) {
  write_text(config(), FULL_FILE);
  const Settings s = Settings::load(dir());
  EXPECT_EQ(s.password, "plain-from-an-older-file");
  ASSERT_TRUE(s.save(dir()));
  EXPECT_EQ(read_text(config()).find("plain-from-an-older-file"), std::string::npos);
  EXPECT_EQ(Settings::load(dir()).password, "plain-from-an-older-file");
}

// A value with the protected prefix that cannot be unprotected empties only the password; the
// other keys still load.
TEST_F(MailSettings, APasswordThatCannotBeUnprotectedReadsAsEmpty) {
  write_text(config(), R"({"user": "u", "password": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  const Settings s = Settings::load(dir());
  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.password, "");
}

// Errors name only the file and the system error, not the full path; the checkpoint does the same
// with its own file name.
TEST_F(MailSettings, SaveErrorsNameTheFileOnly) {
  const fs::path missing = dir() / "no-such-folder";
  auto r = Settings::defaults().save(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "не удалось сохранить mail_config.json: No such file or directory");

  auto c = Checkpoint{}.save(missing);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "не удалось сохранить mail_state.json: No such file or directory");
}

TEST_F(MailSettings, APasswordIsNeverWrittenWhenItCannotBeProtected) {
  // A file named data-home in the sandbox stops the key's folder from being made.
  test_support::write_text(sandbox.folder.path() / "data-home", "not a folder");  // no key can be made
  Settings s;
  s.password = "secret";
  // With a non-empty password and no key, the whole save fails rather than write the password
  // plain, and no settings file is created.
  auto r = s.save(dir());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("не удалось сохранить mail_config.json: не удалось создать папку ")) << r.error();
  EXPECT_FALSE(fs::exists(config()));
}

// Parses a UTC time for expected values; the result is dereferenced unchecked, so callers pass
// only well-formed text.
std::chrono::sys_seconds at(const char* text) { return *sber::parse_utc_time(text); }

// A mailbox state with only tried_uid set and every other field at its default.
mail::MailboxState tried(std::uint32_t uid) { return mail::MailboxState{.tried_uid = uid}; }

TEST_F(MailSettings, CheckpointReadsStrictly) {
  using Map = std::map<std::string, mail::MailboxState>;
  // The state the fourth text must load as. Its retry list is in ascending UID order although the
  // file lists 1101 first, while each entry's dates keep their file order.
  mail::MailboxState full = tried(1250);
  full.retry = {{.uid = 1001,
                 .since = at("2026-12-17T10:00:00Z"),
                 .last = at("2026-12-19T23:59:59Z"),
                 .days = 3,
                 .dates = {"2026-12-19", "2026-12-17"},
                 .first = true},
                {.uid = 1101, .since = at("2026-12-19T08:00:00Z"), .last = at("2026-12-19T08:00:00Z"), .days = 0}};
  full.uid_validity = 1700000000;
  full.account = "clerk@imap.example.org:993";
  const struct {
    const char* text;
    // Each readable text with the mailboxes it must give.
    Map expected;
  } read[] = {
      {R"({"last_uid": {"INBOX": 1042, "Банк": 4294967295}})", Map{{"INBOX", tried(1042)}, {"Банк", tried(4294967295u)}}},
      {R"({"last_uid": {}, "other": 1})", Map{}},
      {"{}", Map{}},
      // An older file's last_uid is how far it tried; a newer one keeps the two apart.
      {R"({"last_uid": {"INBOX": 1000}, "tried_uid": {"INBOX": 1250},
           "retry": {"INBOX": [{"uid": 1101, "since": "2026-12-19T08:00:00Z", "last": "2026-12-19T08:00:00Z", "days": 0,
                                "dates": [], "first": false},
                               {"uid": 1001, "since": "2026-12-17T10:00:00Z", "last": "2026-12-19T23:59:59Z", "days": 3,
                                "dates": ["2026-12-19", "2026-12-17"], "first": true}]},
           "uid_validity": {"INBOX": 1700000000}, "account": {"INBOX": "clerk@imap.example.org:993"}})",
       Map{{"INBOX", full}}},
      // An entry of an older version lists no dates and keeps its count.
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-19T10:00:00Z", "days": 2}]}})",
       Map{{"INBOX", mail::MailboxState{.retry = {{.uid = 5, .since = at("2026-12-17T10:00:00Z"),
                                                   .last = at("2026-12-19T10:00:00Z"), .days = 2}}}}}},
      {R"({"retry": {"Архив": []}})", Map{{"Архив", tried(0)}}},
      // A name listed twice keeps the higher UID; a name in Base64 may hold any bytes.
      {R"({"tried_uid": {"INBOX": 9}, "newer_statements": {"INBOX": [
           {"file": "2026-12-01/Сбербанк_1.txt", "uid": 7}, {"file_base64": "MjAyNi0xMi0wMS//LnR4dA==", "uid": 5},
           {"file_base64": "MjAyNi0xMi0wMS/QodCx0LXRgNCx0LDQvdC6XzEudHh0", "uid": 8},
           {"uid": 6, "file": "2026-12-01/Сбербанк_1.txt"}]}})",
       Map{{"INBOX", {.tried_uid = 9,
                      .newer = {{"2026-12-01/Сбербанк_1.txt", 8}, {"2026-12-01/\xFF.txt", 5}}}}}},
  };
  // The first case shows 4294967295, the largest 32-bit UID, is accepted. The second shows unknown
  // top-level keys are ignored. The retry-only case shows a mailbox with an empty list still gets
  // an entry at tried_uid 0.
  for (const auto& c : read) {
    write_text(state(), c.text);
    auto loaded = Checkpoint::load(dir());
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
    EXPECT_EQ(loaded->mailboxes, c.expected) << c.text;
  }

  // A file that exists but cannot be understood ends every run until it is mended: the reason is named.
  const struct {
    // The start of the reason that follows the file name; an empty reason accepts any message.
    const char* text;
    const char* reason;
  } unreadable[] = {
      {R"({"last_uid": {"INBOX": 4294967296}})", "\"last_uid\": \"INBOX\": "},
      {R"({"last_uid": {"INBOX": -1}})", "\"last_uid\": \"INBOX\": "},
      {R"({"last_uid": {"INBOX": "7"}})", "\"last_uid\": \"INBOX\": "},
      {R"({"last_uid": {"INBOX": 7, "INBOX": 8}})", ""},
      {R"({"last_uid": {"INBOX": 7}, "last_uid": {}})", ""},
      {R"({"last_uid": null})", "\"last_uid\": "},
      {R"({"last_uid": [7]})", "\"last_uid\": "},
      {R"({"tried_uid": {"INBOX": true}})", "\"tried_uid\": \"INBOX\": "},
      {R"({"retry": []})", "\"retry\": ожидался объект"},
      {R"({"retry": {"INBOX": {}}})", "\"retry\": \"INBOX\": ожидался массив"},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z"}]}})",
       "\"retry\": \"INBOX\": [0]: нет ключа \"days\""},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17 10:00:00", "last": "2026-12-17T10:00:00Z", "days": 1}]}})",
       "\"retry\": \"INBOX\": [0]: время не в виде 2026-12-17T10:00:00Z"},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-02-30T10:00:00Z", "last": "2026-02-28T10:00:00Z", "days": 1}]}})",
       "\"retry\": \"INBOX\": [0]: время не в виде 2026-12-17T10:00:00Z"},
      {R"({"retry": {"INBOX": [{"uid": 0, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 1}]}})",
       "\"retry\": \"INBOX\": [0]: UID 0"},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 1},
                              {"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 2}]}})",
       "\"retry\": \"INBOX\": UID повторяется"},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 1,
                                "dates": ["2026-12-17", "2026-12-18"]}]}})",
       "\"retry\": \"INBOX\": [0]: дней меньше, чем дат"},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 1,
                                "dates": ["2026-12-32"]}]}})",
       "\"retry\": \"INBOX\": [0]: дата не в виде 2026-12-17"},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 1,
                                "dates": ["2026-12-17T10:00:00Z"]}]}})",
       "\"retry\": \"INBOX\": [0]: дата не в виде 2026-12-17"},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 1,
                                "dates": [20261217]}]}})",
       "\"retry\": \"INBOX\": [0]: \"dates\": [0]: "},
      {R"({"retry": {"INBOX": [{"uid": 5, "since": "2026-12-17T10:00:00Z", "last": "2026-12-17T10:00:00Z", "days": 1,
                                "first": 1}]}})",
       "\"retry\": \"INBOX\": [0]: \"first\": "},
      {R"({"account": {"INBOX": 7}})", "\"account\": \"INBOX\": "},
      {R"({"newer_statements": []})", "\"newer_statements\": ожидался объект"},
      {R"({"newer_statements": {"INBOX": {}}})", "\"newer_statements\": \"INBOX\": ожидался массив"},
      {R"({"newer_statements": {"INBOX": [{"file": "a/b"}]}})", "\"newer_statements\": \"INBOX\": [0]: нет ключа \"uid\""},
      {R"({"newer_statements": {"INBOX": [{"file": "a/b", "uid": 0}]}})", "\"newer_statements\": \"INBOX\": [0]: UID 0"},
      {R"({"newer_statements": {"INBOX": [{"file": 7, "uid": 1}]}})", "\"newer_statements\": \"INBOX\": [0]: \"file\": "},
      {R"({"newer_statements": {"INBOX": [{"uid": 1}]}})",
       "\"newer_statements\": \"INBOX\": [0]: нужен один из ключей \"file\" и \"file_base64\""},
      {R"({"newer_statements": {"INBOX": [{"file": "a/b", "file_base64": "YS9i", "uid": 1}]}})",
       "\"newer_statements\": \"INBOX\": [0]: нужен один из ключей \"file\" и \"file_base64\""},
      {R"({"newer_statements": {"INBOX": [{"file_base64": "a/b", "uid": 1}]}})",
       "\"newer_statements\": \"INBOX\": [0]: \"file_base64\": не Base64"},
      {"\xEF\xBB\xBF{\"last_uid\": {\"INBOX\": 7}}", ""},
      {"[]", "ожидался объект"},
      {"", ""},
  };
  // The reason gives the path of keys and entry indices down to the fault. For example, a retry
  // entry with no days gives "retry", "INBOX", [0], then the missing key.
  for (const auto& c : unreadable) {
    write_text(state(), c.text);
    auto loaded = Checkpoint::load(dir());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_TRUE(loaded.error().starts_with(std::string("не удалось прочитать mail_state.json: ") + c.reason))
        << c.text << ": " << loaded.error();
  }

  // A missing checkpoint is not an error, unlike an empty or damaged one: it loads with no
  // mailboxes.
  fs::remove(state());
  auto missing = Checkpoint::load(dir());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->mailboxes, Map{}) << "a missing file: no mailbox was ever collected";

  // A directory in its place fails the load instead of falling back as the settings do.
  fs::create_directory(state());
  auto folder = Checkpoint::load(dir());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "не удалось прочитать mail_state.json: Is a directory");
}

// Mailbox names are written in byte order, so the Cyrillic name, whose UTF-8 bytes sort above
// ASCII, comes last. last_uid is written derived: INBOX with tried 1250 and lowest retry 1001
// writes 1000; mailboxes without retries write their tried_uid.
TEST_F(MailSettings, CheckpointSavesSortedExactBytes) {
  Checkpoint c;
  c.mailboxes["Банк"] = tried(3);
  c.mailboxes["INBOX"] = tried(1250);
  c.mailboxes["INBOX"].retry = {{.uid = 1001,
                                 .since = at("2026-12-17T10:00:00Z"),
                                 .last = at("2026-12-19T23:59:59Z"),
                                 .days = 3,
                                 .dates = {"2026-12-17", "2026-12-19"},
                                 .first = true},
                                {.uid = 1101,
                                 .since = at("2026-12-19T08:00:00Z"),
                                 .last = at("2026-12-19T08:00:00Z"),
                                 .days = 1,
                                 .dates = {"2026-12-19"}}};
  c.mailboxes["INBOX"].uid_validity = 1700000000;
  c.mailboxes["INBOX"].account = "clerk@imap.example.org:993";
  c.mailboxes["Archive"] = tried(4294967295u);
  ASSERT_TRUE(c.save(dir()));
  // The second retry entry has no first flag and writes no first key; dates are written in the
  // order held.
  EXPECT_EQ(read_text(state()),
            "{\n"
            "  \"last_uid\": {\n"
            "    \"Archive\": 4294967295,\n"
            "    \"INBOX\": 1000,\n"
            "    \"Банк\": 3\n"
            "  },\n"
            "  \"tried_uid\": {\n"
            "    \"Archive\": 4294967295,\n"
            "    \"INBOX\": 1250,\n"
            "    \"Банк\": 3\n"
            "  },\n"
            "  \"retry\": {\n"
            "    \"INBOX\": [\n"
            "      {\n"
            "        \"uid\": 1001,\n"
            "        \"since\": \"2026-12-17T10:00:00Z\",\n"
            "        \"last\": \"2026-12-19T23:59:59Z\",\n"
            "        \"days\": 3,\n"
            "        \"dates\": [\n"
            "          \"2026-12-17\",\n"
            "          \"2026-12-19\"\n"
            "        ],\n"
            "        \"first\": true\n"
            "      },\n"
            "      {\n"
            "        \"uid\": 1101,\n"
            "        \"since\": \"2026-12-19T08:00:00Z\",\n"
            "        \"last\": \"2026-12-19T08:00:00Z\",\n"
            "        \"days\": 1,\n"
            "        \"dates\": [\n"
            "          \"2026-12-19\"\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"uid_validity\": {\n"
            "    \"INBOX\": 1700000000\n"
            "  },\n"
            "  \"account\": {\n"
            "    \"INBOX\": \"clerk@imap.example.org:993\"\n"
            "  }\n"
            "}");
  // Loading the saved bytes gives back a checkpoint equal to the one saved.
  EXPECT_EQ(Checkpoint::load(dir()), c);

  // An empty checkpoint still writes all five maps, empty, in the same order.
  ASSERT_TRUE(Checkpoint{}.save(dir()));
  EXPECT_EQ(read_text(state()),
            "{\n  \"last_uid\": {},\n  \"tried_uid\": {},\n  \"retry\": {},\n  \"uid_validity\": {},\n"
            "  \"account\": {}\n}");
}

// Every name of the memory of newer statements loads back as its bytes were: one that is not UTF-8 in Base64.
// The key is written only when a mailbox remembers a statement.
TEST_F(MailSettings, TheMemoryOfNewerStatementsSavesEveryNameExactly) {
  // One name is valid UTF-8 and is written under file. The other holds bytes that are not UTF-8
  // and is written under file_base64, with the 32-bit maximum UID. The second mailbox remembers
  // nothing and is absent from newer_statements.
  Checkpoint c;
  c.mailboxes["INBOX"] = {.tried_uid = 9,
                          .newer = {{"2026-12-01/Сбербанк_1.txt", 8}, {"2026-12-01/\xFF\xC3.txt", 4294967295u}}};
  c.mailboxes["Архив"] = tried(3);
  ASSERT_TRUE(c.save(dir()));
  const std::string text = read_text(state());
  // newer_statements comes after the five fixed maps, at the end of the file.
  EXPECT_TRUE(text.ends_with("  \"newer_statements\": {\n"
                             "    \"INBOX\": [\n"
                             "      {\n"
                             "        \"file\": \"2026-12-01/Сбербанк_1.txt\",\n"
                             "        \"uid\": 8\n"
                             "      },\n"
                             "      {\n"
                             "        \"file_base64\": \"MjAyNi0xMi0wMS//wy50eHQ=\",\n"
                             "        \"uid\": 4294967295\n"
                             "      }\n"
                             "    ]\n"
                             "  }\n"
                             "}"))
      << text;
  EXPECT_EQ(Checkpoint::load(dir()), c);

  // With the only list cleared, no mailbox remembers a statement, so the key is left out rather
  // than written empty.
  c.mailboxes["INBOX"].newer.clear();
  ASSERT_TRUE(c.save(dir()));
  EXPECT_EQ(read_text(state()).find("newer_statements"), std::string::npos);
}

// Each case equals the smaller of tried_uid and the lowest retry UID minus one. Tried 1250 with
// retries 1050 and 1101 gives min(1250, 1049) = 1049. With no retries, tried_uid itself is the
// result.
TEST(MailboxState, LastUidIsEverythingDealtWith) {
  // A retry entry with only its UID set; these cases depend on nothing else in it.
  const auto entry = [](std::uint32_t uid) { return mail::RetryEntry{.uid = uid}; };
  const struct {
    std::uint32_t tried;
    std::vector<mail::RetryEntry> retry;
    std::uint32_t last_uid;
  } cases[] = {
      {1200, {}, 1200},
      {1200, {entry(1001)}, 1000},
      {1250, {entry(1050), entry(1101)}, 1049},
      {20, {entry(25)}, 20},  // a failure above tried_uid (a re-read of the last ones) holds nothing up to it
      {0, {entry(1)}, 0},
  };
  for (const auto& c : cases) {
    // Only tried_uid and retry are set; last_uid is derived from these two alone.
    mail::MailboxState state{.tried_uid = c.tried, .retry = c.retry};
    EXPECT_EQ(state.last_uid(), c.last_uid) << c.tried;
  }
}

}  // namespace
