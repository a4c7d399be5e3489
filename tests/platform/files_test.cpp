// Whole-file writes: a file is replaced or created whole, through an unnamed temporary file where the file system
// has them and a named one where it has not, and no crash leaves anything beside it that the next write keeps.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/files_seam.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

int open_unnamed(const char* folder, int flags, unsigned mode) { return ::open(folder, flags, mode); }
int refuse_unnamed(const char*, int, unsigned) {
  errno = EOPNOTSUPP;
  return -1;
}

struct Route {
  const char* name;
  platform::seam::OpenUnnamed open;
};

// The unnamed temporary file, and the named one of file systems that refuse O_TMPFILE.
const Route ROUTES[] = {{"unnamed", &open_unnamed}, {"named", &refuse_unnamed}};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string read(const fs::path& path) {
  auto data = platform::read_file(path);
  EXPECT_TRUE(data) << data.error();
  return data.value_or("");
}

TEST(WholeFileWrite, ReplacesAndCreatesWithNothingBeside) {
  {
    test_support::TempDir probe;
    const platform::UniqueFd fd(::open(probe.path().c_str(), O_TMPFILE | O_WRONLY, 0600));
    ASSERT_TRUE(fd) << "the test folder's file system has no unnamed files: only the named route would be tested";
  }
  for (const Route& route : ROUTES) {
    SCOPED_TRACE(route.name);
    test_support::TempDir dir;
    ASSERT_TRUE(platform::seam::write_file_atomic(dir / "a.txt", "first", route.open));
    ASSERT_TRUE(platform::seam::write_file_atomic(dir / "a.txt", "second", route.open));
    EXPECT_EQ(read(dir / "a.txt"), "second");

    auto created = platform::seam::create_file_once(dir / "key", "secret", 0600, route.open);
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(*created);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = platform::seam::create_file_once(dir / "key", "other", 0600, route.open);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(*again) << "an existing file is left as it is";
    EXPECT_EQ(read(dir / "key"), "secret");

    EXPECT_THAT(names_in(dir.path()), UnorderedElementsAre("a.txt", "key"));
    auto into_missing = platform::seam::write_file_atomic(dir / "no" / "a.txt", "x", route.open);
    ASSERT_FALSE(into_missing);
    EXPECT_EQ(into_missing.error(), "No such file or directory");
  }
}

TEST(WholeFileWrite, RemovesTheTemporaryNamesThatEarlierCrashesLeft) {
  for (const Route& route : ROUTES) {
    SCOPED_TRACE(route.name);
    test_support::TempDir dir;
    for (const char* name : {"a.txt.tmp-0123456789", "a.txt.tmp-abcdefghij",  // left by crashed writes of a.txt
                             "a.txt.tmp-ABCDEFGHIJ", "a.txt.tmp-abc", "b.txt.tmp-0123456789", "a.txt.bak"}) {
      ASSERT_TRUE(platform::write_file_atomic(dir / name, "old"));
    }
    ASSERT_TRUE(platform::seam::write_file_atomic(dir / "a.txt", "new", route.open));
    EXPECT_THAT(names_in(dir.path()), UnorderedElementsAre("a.txt", "a.txt.tmp-ABCDEFGHIJ", "a.txt.tmp-abc",
                                                           "b.txt.tmp-0123456789", "a.txt.bak"));
    ASSERT_TRUE(platform::write_file_atomic(dir / "key.tmp-0123456789", "old"));
    ASSERT_TRUE(platform::seam::create_file_once(dir / "key", "secret", 0600, route.open));
    EXPECT_FALSE(fs::exists(dir / "key.tmp-0123456789"));
  }
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WholeFileWrite, AFileWhoseBitsMatterKeepsThemAndANewOneGetsThoseAsked) {
  struct Case {
    std::optional<unsigned> before;  // the file's bits before the write; nothing: there is no file
    unsigned after;
  };
  const Case cases[] = {{std::nullopt, 0600}, {0600, 0600}, {0640, 0640}, {0444, 0444}, {0755, 0755}};
  for (const Route& route : ROUTES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, before {:o}", route.name, c.before.value_or(0)));
      test_support::TempDir dir;
      const fs::path file = dir / "settings.json";
      if (c.before) {
        ASSERT_TRUE(platform::write_file_atomic(file, "old"));
        ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
      }
      ASSERT_TRUE(platform::seam::write_file_atomic(file, "new", 0600, route.open));
      EXPECT_EQ(read(file), "new");
      EXPECT_EQ(mode_of(file), c.after);
      EXPECT_THAT(names_in(dir.path()), ElementsAre("settings.json"));
    }
  }
}

TEST(LinkTarget, IsThePathItselfOrTheFileAtTheEndOfItsLinks) {
  test_support::TempDir dir;
  fs::create_directories(dir / "own" / "conf");
  ASSERT_TRUE(platform::write_file_atomic(dir / "own" / "conf" / "real.json", "x"));
  fs::create_symlink("conf/real.json", dir / "own" / "relative");
  fs::create_symlink(dir / "own" / "relative", dir / "chain");
  fs::create_symlink("missing.json", dir / "nowhere");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");

  struct Case {
    fs::path path;
    std::string target;  // or the error
  };
  const fs::path real = fs::canonical(dir / "own" / "conf" / "real.json");
  const Case cases[] = {
      {dir / "own" / "conf" / "real.json", (dir / "own" / "conf" / "real.json").string()},  // no link
      {dir / "not-yet.json", (dir / "not-yet.json").string()},                            // nothing there yet
      {dir / "own" / "relative", real.string()},
      {dir / "chain", real.string()},
      {dir / "nowhere", "No such file or directory"},
      {dir / "loop-a", "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Result<fs::path> target = platform::link_target(c.path);
    EXPECT_EQ(target ? target->string() : target.error(), c.target);
  }
}

// One version of the file: its number's letter, repeated; a file cut short or mixed from two versions is not one.
constexpr size_t VERSION_SIZE = 256 * 1024;
std::string version(size_t n) { return std::string(VERSION_SIZE, static_cast<char>('a' + n % 26)); }
bool is_whole(const std::string& data) {
  return data.size() == VERSION_SIZE && std::ranges::all_of(data, [&](char c) { return c == data.front(); });
}

// Forks a child that writes the file over and over, waits for its first write and lets it go on `delay`, then
// kills it with SIGKILL.
void kill_a_writer(const fs::path& file, platform::seam::OpenUnnamed open, std::chrono::microseconds delay) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    for (size_t n = 1; n < 1'000'000; ++n) {
      if (!platform::seam::write_file_atomic(file, version(n), open)) ::_exit(3);
      if (n == 1 && ::write(ready[1], "x", 1) != 1) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the writer failed before its first write ended";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped on its own: " << status;
}

TEST(WholeFileWrite, AKilledWriterLeavesAWholeFileAndNothingTheNextWriteKeeps) {
  for (const Route& route : ROUTES) {
    SCOPED_TRACE(route.name);
    test_support::TempDir dir;
    const fs::path file = dir / "Сбербанк_40702810938000012345.txt";
    for (int moment = 0; moment < 12; ++moment) {
      kill_a_writer(file, route.open, std::chrono::microseconds(moment * 450));
      EXPECT_TRUE(is_whole(read(file))) << "after kill " << moment;
      // The only thing a crash may leave is a temporary name of this file: with an unnamed file, it is a whole
      // copy that lost its rename; with a named one, possibly a part.
      for (const std::string& name : names_in(dir.path())) {
        if (name == file.filename().string()) continue;
        EXPECT_TRUE(name.starts_with(file.filename().string() + ".tmp-")) << name;
        if (route.open == &open_unnamed) {
          EXPECT_TRUE(is_whole(read(dir / name))) << name;
        }
      }
    }
    ASSERT_TRUE(platform::seam::write_file_atomic(file, version(0), route.open));
    EXPECT_THAT(names_in(dir.path()), ElementsAre(file.filename().string()));
    EXPECT_EQ(read(file), version(0));
  }
}

TEST(LogLine, AppendsOneLineWhateverItHolds) {
  test_support::TempDir dir;
  const fs::path log = dir.path() / "logs" / "cli.log";
  platform::append_line(log, "first");
  platform::append_line(log, std::string("x\r\n[2024-01-01] ИТОГО\x1b]0;t\x07\0\u2028\u202E", 39));
  platform::append_line(log, "\\x1b stays");
  EXPECT_EQ(read(log), "first\nx\\r\\n[2024-01-01] ИТОГО\\x1b]0;t\\x07\\x00\\u2028\\u202e\n\\x1b stays\n");
}

}  // namespace
