// Keeping a settings file aside before a save replaces it: the copy's name, its bytes, no copy twice, and the
// errors that stop the save.

#include "store/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/bank_settings.h"
#include "store/mail_settings.h"
#include "support/kept_aside.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::read_text;
using test_support::write_text;

// 2025-03-01 09:05:07 UTC.
const system_clock::time_point NOW = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{5} + seconds{7};

const store::KeepAsideTest ALWAYS = [](std::string_view) { return true; };
const store::KeepAsideTest NEVER = [](std::string_view) { return false; };

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class KeepAside : public ::testing::Test {
 protected:
  const fs::path& dir() const { return folder.path(); }
  fs::path file() const { return dir() / "settings.json"; }
  test_support::TempDir folder;
};

TEST(KeptAsideName, IsTheUtcTimeWithACounterFromTwoOn) {
  const fs::path file = fs::path("/p") / "sber_config.json";
  EXPECT_EQ(store::kept_aside_name(file, NOW), "/p/sber_config.json.unreadable-20250301-090507");
  EXPECT_EQ(store::kept_aside_name(file, NOW, 2), "/p/sber_config.json.unreadable-20250301-090507-2");
  EXPECT_EQ(store::kept_aside_name(file, sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}, 12),
            "/p/sber_config.json.unreadable-19991231-235959-12");
}

TEST(KeptAsideLine, NamesTheFileAndItsCopy) {
  EXPECT_EQ(store::kept_aside_line("/p/mail_config.json.unreadable-20250301-090507-2"),
            "Прежний файл mail_config.json прочитан не полностью, он сохранён как "
            "mail_config.json.unreadable-20250301-090507-2");
}

TEST_F(KeepAside, NothingWithoutAFileOrWhenTheFileLosesNothing) {
  auto kept = store::keep_aside(file(), false, ALWAYS, NOW);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_TRUE(names_in(dir()).empty());

  write_text(file(), "{}");
  kept = store::keep_aside(file(), false, NEVER, NOW);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
}

TEST_F(KeepAside, CopiesTheBytesOnceAndNeverReplacesAnEarlierCopy) {
  const std::string damaged("{\"a\": \xff\r\n\0 1", 12);
  write_text(file(), damaged);
  const fs::path first = dir() / "settings.json.unreadable-20250301-090507";

  // The test says no, but the caller knows the file was not read whole.
  auto kept = store::keep_aside(file(), true, NEVER, NOW);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, first);
  EXPECT_EQ(read_text(first), damaged);
  EXPECT_EQ(read_text(file()), damaged) << "the file itself is left to the save";
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The same bytes again, at another time: the earlier copy holds them already.
  kept = store::keep_aside(file(), false, ALWAYS, NOW + hours{1});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, first);
  EXPECT_EQ(names_in(dir()).size(), 2u);

  // Other bytes in the same second: a counter; a name taken by anything, a folder too, is passed over.
  write_text(file(), "other");
  fs::create_directory(dir() / "settings.json.unreadable-20250301-090507-2");
  kept = store::keep_aside(file(), false, ALWAYS, NOW);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir() / "settings.json.unreadable-20250301-090507-3");
  EXPECT_EQ(read_text(first), damaged);
  EXPECT_EQ(read_text(**kept), "other");
}

TEST_F(KeepAside, AFileThatCannotBeReadStopsTheSave) {
  fs::create_directory(file());
  auto kept = store::keep_aside(file(), false, ALWAYS, NOW);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "не удалось прочитать settings.json: Is a directory");

  auto saved = store::replace_settings_file(file(), "{}", false, ALWAYS);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "не удалось прочитать settings.json: Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(KeepAside, ASaveKeepsAsideThenReplaces) {
  write_text(file(), "old");
  auto saved = store::replace_settings_file(file(), "new", false, ALWAYS);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->kept_aside.has_value());
  EXPECT_EQ(read_text(*saved->kept_aside), "old");
  EXPECT_EQ(read_text(file()), "new");

  saved = store::replace_settings_file(file(), "newer", false, NEVER);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kept_aside, std::nullopt);
  EXPECT_EQ(names_in(dir()).size(), 2u);
}

TEST_F(KeepAside, ASettingsFileIsReadUpTo16MiB) {
  const auto read = [&] { return store::read_settings_file(file()); };
  ASSERT_TRUE(read());
  EXPECT_EQ(*read(), std::nullopt) << "no file";
  write_text(file(), "{}");
  EXPECT_EQ(read().value(), "{}");
  test_support::write_sparse(file(), store::MAX_SETTINGS_FILE_BYTES);
  EXPECT_EQ(read().value()->size(), store::MAX_SETTINGS_FILE_BYTES);

  for (const std::uintmax_t size : {store::MAX_SETTINGS_FILE_BYTES + 1, test_support::ONE_TIB}) {
    test_support::write_sparse(file(), size);
    ASSERT_FALSE(read()) << size;
    EXPECT_EQ(read().error(), "не удалось прочитать settings.json: файл больше 16 МиБ");
  }
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(read().error(), "не удалось прочитать settings.json: Is a directory");
}

// A file too large to read is kept aside as a second link to it, never copied; a save that fails takes the link back.
TEST_F(KeepAside, AFileTooLargeToReadIsLinkedAsideBeforeTheSave) {
  test_support::write_sparse(file(), test_support::ONE_TIB);
  fs::permissions(file(), fs::perms(0644));
  {
    test_support::FileSizeLimit limit(4096);
    auto saved = store::replace_settings_file(file(), std::string(8000, ' '), false, NEVER);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "File too large");
  }
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(fs::file_size(file()), test_support::ONE_TIB);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::hard_link_count(file()), 1u);

  auto saved = store::replace_settings_file(file(), "{}", false, NEVER);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->kept_aside.has_value());
  EXPECT_EQ(test_support::kept_aside_copies(file()), std::vector<fs::path>{*saved->kept_aside});
  EXPECT_EQ(fs::file_size(*saved->kept_aside), test_support::ONE_TIB);
  EXPECT_EQ(fs::status(*saved->kept_aside).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::hard_link_count(*saved->kept_aside), 1u);
  EXPECT_EQ(read_text(file()), "{}");
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms(0644)) << "the bits the file had before it was linked aside";
}

TEST_F(KeepAside, ACopyGoesBesideTheFileALinkLeadsToUnderThatFilesName) {
  fs::create_directory(dir() / "own");
  write_text(dir() / "own" / "ledger.json", "old");
  fs::create_symlink(fs::path("own") / "ledger.json", file());

  auto saved = store::replace_settings_file(file(), "new", false, ALWAYS);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(saved->kept_aside.has_value());
  EXPECT_EQ(saved->kept_aside->parent_path(), fs::canonical(dir() / "own"));
  EXPECT_TRUE(saved->kept_aside->filename().string().starts_with("ledger.json.unreadable-"));
  EXPECT_EQ(read_text(*saved->kept_aside), "old");
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"own", "settings.json"}));
  EXPECT_EQ(fs::read_symlink(file()), fs::path("own") / "ledger.json");
  EXPECT_EQ(read_text(file()), "new");
}

// The three files of the program folder that saves replace, each saved by its own code with a value that a load
// reads back.
struct SavedFile {
  const char* name;
  std::string error_prefix;
  std::function<std::string(const fs::path& folder, int version)> save;  // the error, or nothing
  std::function<std::string(const fs::path& folder)> loaded;            // the value a load reads back
  std::function<bool(const fs::path& folder)> unreadable;               // a load finds the file unreadable
};

template <class Saved>
std::string error_of(const Saved& saved) {
  return saved ? std::string() : saved.error();
}

const SavedFile SAVED_FILES[] = {
    {"sber_config.json", "не удалось сохранить настройки: ",
     [](const fs::path& folder, int version) {
       sber::Settings s;
       s.output_dir = fmt::format("выписки-{}", version);
       return error_of(s.save(folder));
     },
     [](const fs::path& folder) { return sber::Settings::load(folder).output_dir; },
     [](const fs::path& folder) {
       bool not_read_whole = false;
       sber::Settings::load(folder, not_read_whole);
       return not_read_whole;
     }},
    {"mail_config.json", "не удалось сохранить mail_config.json: ",
     [](const fs::path& folder, int version) {
       mail::Settings s;
       s.user = fmt::format("clerk-{}@example.org", version);
       s.password = "секрет";
       return error_of(s.save(folder));
     },
     [](const fs::path& folder) { return mail::Settings::load(folder).user; },
     [](const fs::path& folder) {
       bool not_read_whole = false;
       mail::Settings::load(folder, not_read_whole);
       return not_read_whole;
     }},
    {"mail_state.json", "не удалось сохранить mail_state.json: ",
     [](const fs::path& folder, int version) {
       mail::Checkpoint c;
       c.mailboxes["INBOX"].tried_uid = static_cast<uint32_t>(version);
       return error_of(c.save(folder));
     },
     [](const fs::path& folder) {
       auto c = mail::Checkpoint::load(folder);
       return c ? std::to_string(c->mailboxes["INBOX"].tried_uid) : c.error();
     },
     [](const fs::path& folder) { return !mail::Checkpoint::load(folder).has_value(); }},
};

class SavedFiles : public ::testing::TestWithParam<SavedFile> {
 protected:
  const SavedFile& saved = GetParam();
  test_support::SecretsSandbox sandbox;  // the key of the mail password
  test_support::TempDir program;
  test_support::TempDir user;  // a folder of the user's own
  fs::path file() const { return program / saved.name; }
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_P(SavedFiles, ANewFileIsTheOwnersAloneAndASaveKeepsTheBitsItFinds) {
  ASSERT_EQ(saved.save(program.path(), 1), "");
  EXPECT_EQ(mode_of(file()), 0600u);
  for (const unsigned bits : {0640u, 0600u, 0644u}) {
    SCOPED_TRACE(fmt::format("{:o}", bits));
    ASSERT_EQ(::chmod(file().c_str(), bits), 0);
    ASSERT_EQ(saved.save(program.path(), 2), "");
    EXPECT_EQ(mode_of(file()), bits);
  }
  EXPECT_EQ(names_in(program.path()), std::vector<std::string>{saved.name});
}

TEST_P(SavedFiles, ALinkSavedTwiceStaysAndItsTargetHoldsTheNewValue) {
  // The user keeps the file in a folder of their own, under a name of their own, readable by them alone.
  ASSERT_EQ(saved.save(user.path(), 1), "");
  fs::create_directory(user / "conf");
  const fs::path target = user / "conf" / "ledger-hauler.json";
  fs::rename(user / saved.name, target);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, file());

  for (int version : {2, 3}) {
    ASSERT_EQ(saved.save(program.path(), version), "") << version;
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(fs::read_symlink(file()), target);
    EXPECT_EQ(mode_of(target), 0600u);
  }
  test_support::TempDir plain;
  ASSERT_EQ(saved.save(plain.path(), 3), "");
  EXPECT_EQ(saved.loaded(program.path()), saved.loaded(plain.path()));
  EXPECT_EQ(names_in(program.path()), std::vector<std::string>{saved.name});
  EXPECT_EQ(names_in(user / "conf"), std::vector<std::string>{"ledger-hauler.json"});
}

TEST_P(SavedFiles, ALinkToNowhereOrALoopIsUnreadableAndItsSaveFailsNamingIt) {
  struct Case {
    const char* what;
    fs::path to;
    std::string reason;
  };
  const Case cases[] = {{"to nowhere", user / "gone.json", "No such file or directory"},
                        {"in a loop", file(), "Too many levels of symbolic links"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file());
    fs::create_symlink(c.to, file());
    EXPECT_TRUE(saved.unreadable(program.path()));
    EXPECT_EQ(saved.save(program.path(), 2),
              fmt::format("{}ссылка {} не ведёт к файлу: {}", saved.error_prefix, file().string(), c.reason));
    EXPECT_EQ(fs::read_symlink(file()), c.to);
    EXPECT_EQ(names_in(program.path()), std::vector<std::string>{saved.name});
    EXPECT_TRUE(fs::is_empty(user.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(, SavedFiles, ::testing::ValuesIn(SAVED_FILES),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase_if(name, [](char c) { return c == '.' || c == '_'; });
                           return name;
                         });

TEST(UnknownKeys, OnlyTheObjectsOwnKeysCount) {
  const auto doc = platform::parse_json(R"({"a": 1, "b": {"anything": 2}})");
  ASSERT_TRUE(doc);
  constexpr std::string_view both[] = {"a", "b"};
  constexpr std::string_view only_a[] = {"a"};
  constexpr std::string_view other_case[] = {"A", "b"};
  EXPECT_FALSE(store::has_unknown_key(*doc, both));
  EXPECT_TRUE(store::has_unknown_key(*doc, only_a));
  EXPECT_TRUE(store::has_unknown_key(*doc, other_case)) << "keys are compared exactly";
  EXPECT_FALSE(store::has_unknown_key(platform::Json::array(), {})) << "no object, no keys";
}

}  // namespace
