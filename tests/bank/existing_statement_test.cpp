// The check by which batch downloads skip a statement already on disk.

#include <gtest/gtest.h>

#include <filesystem>

#include "bank/download.h"
#include "store/intake.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using TempFolder = test_support::TempDir;
using test_support::write_text;

// Checks find_existing_statement, which takes an output folder, a date and an account and returns
// the path of a statement already stored there for that day and account, or nothing. Each test
// builds a tree of placeholder entries in a fresh temporary folder, runs the lookup and compares
// the path it returns. Together the tests cover which of several stored names wins, that any kind
// of entry counts, that an account holding path parts stays inside its date folder, that the
// shortened names written by intake are found, and that a missing output folder is left alone.
constexpr const char* kAccount = "40702810000000000001";

// The cases fix a priority. Names in the date folder beat the flat "выписка_" names (case 7). In
// the date folder .zip beats .1c, while among flat names .txt beats .zip.
TEST(ExistingStatement, LooksForTheNamesInOrder) {
  struct Case {
    // Paths written as placeholder files before the lookup runs.
    std::vector<std::string> present;  // relative to the output folder
    // Expected match, relative to the output folder; nullopt means the lookup must find nothing.
    std::optional<std::string> found;
  } cases[] = {
      {{}, std::nullopt},
      {{"2024-01-31/Сбербанк_40702810000000000001.txt"}, "2024-01-31/Сбербанк_40702810000000000001.txt"},
      {{"2024-01-31/Сбербанк_40702810000000000001.1c", "2024-01-31/Сбербанк_40702810000000000001.zip"},
       "2024-01-31/Сбербанк_40702810000000000001.zip"},
      {{"2024-01-31/Сбербанк_40702810000000000001.1c"}, "2024-01-31/Сбербанк_40702810000000000001.1c"},
      {{"выписка_20240131_40702810000000000001.zip"}, "выписка_20240131_40702810000000000001.zip"},
      {{"выписка_20240131_40702810000000000001.zip", "выписка_20240131_40702810000000000001.txt"},
       "выписка_20240131_40702810000000000001.txt"},
      {{"выписка_20240131_40702810000000000001.txt", "2024-01-31/Сбербанк_40702810000000000001.zip"},
       "2024-01-31/Сбербанк_40702810000000000001.zip"},
      // Other days, other accounts, other banks and other extensions do not count.
      {{"2024-01-30/Сбербанк_40702810000000000001.txt", "2024-01-31/Сбербанк_40702810000000000002.txt",
        "2024-01-31/ВТБ_40702810000000000001.txt", "2024-01-31/Сбербанк_40702810000000000001.pdf",
        "2024-01-31/выписка_20240131_40702810000000000001.txt"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempFolder out;
    for (const auto& name : c.present) {
      // Nested names such as "2024-01-31/…" need their folder before the file can be written.
      fs::create_directories((out / name).parent_path());
      write_text(out / name, "x");
    }
    // One ISO date string serves both forms: the date folder uses it as given, and the flat names
    // use it as 20240131.
    auto got = sber::find_existing_statement(out.path(), "2024-01-31", kAccount);
    if (c.found) {
      // ASSERT ends the whole test at the first missing match, so later cases are not run.
      ASSERT_TRUE(got.has_value()) << *c.found;
      EXPECT_EQ(*got, out / *c.found);
    } else {
      // On failure the message prints the path that was found when none was expected.
      EXPECT_FALSE(got.has_value()) << (got ? got->string() : "");
    }
  }
}

// A directory in place of a file, and a dangling symlink, both count as a stored statement.
TEST(ExistingStatement, AnEntryOfAnyKindCounts) {
  TempFolder out;
  fs::create_directories(out / "2024-01-31/Сбербанк_40702810000000000001.txt");
  EXPECT_EQ(sber::find_existing_statement(out.path(), "2024-01-31", kAccount),
            out / "2024-01-31/Сбербанк_40702810000000000001.txt");

  TempFolder out2;
  fs::create_directories(out2 / "2024-01-31");
  // The link points at a path that does not exist, so the lookup has to see the link itself rather
  // than follow it.
  fs::create_symlink(out2 / "nowhere", out2 / "2024-01-31/Сбербанк_40702810000000000001.zip");
  EXPECT_EQ(sber::find_existing_statement(out2.path(), "2024-01-31", kAccount),
            out2 / "2024-01-31/Сбербанк_40702810000000000001.zip");
}

// "../../secret" is reduced to its last component "secret", so out/secret.txt must not match while
// the date folder's own "…_secret.txt" does.
TEST(ExistingStatement, AnOddAccountNumberCannotNameAFileOutsideItsFolder) {
  TempFolder out;
  write_text(out / "secret.txt", "x");
  fs::create_directories(out / "2024-01-31");
  // Sanitizing keeps only the last component and makes it safe, so the lookup stays inside the date folder.
  EXPECT_FALSE(sber::find_existing_statement(out.path(), "2024-01-31", "../../secret").has_value());
  write_text(out / "2024-01-31/Сбербанк_secret.txt", "x");
  EXPECT_EQ(sber::find_existing_statement(out.path(), "2024-01-31", "../../secret"),
            out / "2024-01-31/Сбербанк_secret.txt");
}

// A statement of an account too long for a file name is stored under a shortened name; the lookup finds it there.
TEST(ExistingStatement, FindsTheShortenedNameOfALongAccount) {
  TempFolder out;
  // Three hundred characters is more than a single file name can usually hold, so intake has to
  // store the statement under a shortened name.
  const std::string account(300, '4');
  const std::string data = test_support::sample_statement({.account = account, .date_from = "31.01.2024"});
  // The path that intake returns is the shortened name actually written; the lookup must derive
  // the same name from the full account.
  auto saved = mail::intake_statements(data, "a.txt", out.path(), std::nullopt, [](std::string) {});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(sber::find_existing_statement(out.path(), "2024-01-31", account), saved->front());
  // An account one digit longer must shorten to a different name, or it would wrongly be skipped
  // as already stored.
  EXPECT_FALSE(sber::find_existing_statement(out.path(), "2024-01-31", account + "5").has_value());
}

// A missing output folder gives no match, and the lookup must not create it.
TEST(ExistingStatement, OnlyAsksWhetherNamesExist) {
  TempFolder out;
  EXPECT_FALSE(sber::find_existing_statement(out / "missing", "2024-01-31", kAccount).has_value());
  EXPECT_FALSE(fs::exists(out / "missing"));
}

}  // namespace
