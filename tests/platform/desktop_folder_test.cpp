// The folder picker (zenity) and showing a folder in the file manager (xdg-open), against stand-in programs on PATH
// that record the argument vector they were started with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "support/scoped_env.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using Calls = std::vector<std::vector<std::string>>;

TEST(PickFolder, StartsZenityInsideTheFolderAndGivesThePickedOneAsItStands) {
  // Blanks, quotes and shell syntax pass as they are: neither the title nor the folders go through a shell.
  const std::string picked = "/home/u/Мои выписки/$(touch x) 'a' \"b\"";
  test_support::StubProgram zenity("zenity", picked + "\n");
  auto answer = platform::pick_folder("Папка для выписок", "/srv/банк; rm -rf ~/выписки");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, fs::path(picked));
  EXPECT_EQ(zenity.calls(), (Calls{{"--file-selection", "--directory", "--title=Папка для выписок",
                                     "--filename=/srv/банк; rm -rf ~/выписки/"}}));
}

TEST(PickFolder, CancelOrNoAnswerGivesNothing) {
  struct Case {
    const char* what;
    std::string answer;
    int exit_code;
  };
  for (const Case& c : {Case{"cancel button or closed dialog", "", 1}, Case{"cancelled with stray output", "/x\n", 1},
                        Case{"dialog error", "", 255}, Case{"time-out", "", 5}, Case{"empty answer", "\n", 0}}) {
    test_support::StubProgram zenity("zenity", c.answer, c.exit_code);
    auto answer = platform::pick_folder("Папка для выписок", "/tmp");
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ(*answer, std::nullopt) << c.what;
    EXPECT_EQ(zenity.calls().size(), 1u) << c.what;
  }
}

TEST(PickFolder, WithoutZenityTheErrorSaysSo) {
  test_support::TempDir empty;
  test_support::ScopedEnv env;
  env.set("PATH", empty.path().string());
  auto answer = platform::pick_folder("Папка для выписок", "/tmp");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "не удалось открыть выбор папки: не найдена программа zenity");
}

TEST(OpenFolder, GivesXdgOpenTheFolderAsItsOneAbsoluteArgument) {
  test_support::TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  struct Case {
    fs::path folder;
    std::string argument;
  };
  for (const Case& c : {Case{"/home/u/выписки; ls", "/home/u/выписки; ls"},
                        Case{"-v", (cwd.path() / "-v").string()},
                        Case{"архив", (cwd.path() / "архив").string()}}) {
    test_support::StubProgram opener("xdg-open");
    auto opened = platform::open_folder(c.folder);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opener.wait_for_calls(1), Calls{{c.argument}});
  }
  fs::current_path(before);
}

TEST(OpenFolder, WithoutXdgOpenTheErrorSaysSo) {
  test_support::TempDir empty;
  test_support::ScopedEnv env;
  env.set("PATH", empty.path().string());
  auto opened = platform::open_folder("/tmp");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith("не удалось запустить xdg-open: "));
}

}  // namespace
