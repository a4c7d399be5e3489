// Keeping a settings file aside before a save replaces it: the copy's name, its bytes, no copy twice, and the
// errors that stop the save.

#include "store/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
}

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
