#include "store/program_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string contents(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

std::string copied_line(const char* name, const fs::path& from, const fs::path& to) {
  return std::string("перенесён ") + name + ": " + (from / name).string() + " -> " + (to / name).string() + "\n";
}

TEST(ProgramDir, IsTheFolderOfTheRunningExecutable) {
  const fs::path dir = app::program_dir();
  EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path());
  EXPECT_TRUE(fs::exists(dir / "app_tests"));
}

TEST(CopyDataFiles, CopiesWhatIsMissingAndNeverOverwrites) {
  TempDir work, program;
  for (const char* name : {"sber_config.json", "sber_tokens.json", "mail_config.json", "mail_state.json"})
    ASSERT_TRUE(platform::write_file_atomic(work / name, std::string("work ") + name));
  ASSERT_TRUE(platform::write_file_atomic(program / "mail_config.json", "program's own"));
  fs::create_directory(work / "other.json");

  testing::internal::CaptureStderr();
  app::copy_data_files(work.path(), program.path());
  const std::string printed = testing::internal::GetCapturedStderr();

  EXPECT_EQ(printed, copied_line("sber_config.json", work.path(), program.path()) +
                         copied_line("sber_tokens.json", work.path(), program.path()) +
                         copied_line("mail_state.json", work.path(), program.path()));
  EXPECT_EQ(contents(program / "sber_config.json"), "work sber_config.json");
  EXPECT_EQ(contents(program / "mail_config.json"), "program's own");
  EXPECT_EQ(contents(work / "sber_tokens.json"), "work sber_tokens.json") << "the source stays";
  EXPECT_FALSE(fs::exists(program / "other.json"));
}

TEST(CopyDataFiles, OnlyTheFilesThatAreThere) {
  TempDir work, program;
  ASSERT_TRUE(platform::write_file_atomic(work / "sber_tokens.json", "tokens"));
  // A folder in the way of the copy: it fails, and nothing is printed for it.
  fs::create_directory(work / "mail_state.json");
  testing::internal::CaptureStderr();
  app::copy_data_files(work.path(), program.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), copied_line("sber_tokens.json", work.path(), program.path()));
  EXPECT_EQ(contents(program / "sber_tokens.json"), "tokens");
  EXPECT_FALSE(fs::exists(program / "mail_state.json"));
}

TEST(CopyDataFiles, SameFolderCopiesNothing) {
  TempDir work;
  ASSERT_TRUE(platform::write_file_atomic(work / "sber_config.json", "x"));
  for (const fs::path& program : {work.path(), work.path() / "", fs::path(work.path().string() + "//")}) {
    testing::internal::CaptureStderr();
    app::copy_data_files(work.path(), program);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// The form called at start: the working folder against the folder of this test program. Only a file that this
// test puts there itself is created and removed again.
TEST(CopyDataFiles, FromTheWorkingFolderIntoTheProgramFolder) {
  const fs::path target = app::program_dir() / "sber_tokens.json";
  if (fs::exists(fs::symlink_status(target))) GTEST_SKIP() << target << " exists already";
  TempDir work;
  ASSERT_TRUE(platform::write_file_atomic(work / "sber_tokens.json", "tokens"));
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work.path());
  const fs::path cwd = fs::current_path();  // as the program sees it, symbolic links resolved
  testing::internal::CaptureStderr();
  app::copy_data_files();
  const std::string printed = testing::internal::GetCapturedStderr();
  fs::current_path(old_cwd);
  const std::string copied = contents(target);
  fs::remove(target);
  EXPECT_EQ(printed, copied_line("sber_tokens.json", cwd, app::program_dir()));
  EXPECT_EQ(copied, "tokens");
}

}  // namespace
