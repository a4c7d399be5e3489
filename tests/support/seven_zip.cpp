/*
 * Test archives are built by writing the given files into a fresh folder under the work folder and
 * running the 7-Zip command line there. The command writes the archive beside that folder, and its
 * bytes are then read back. Spawning uses posix_spawnp, trying the 7zz name before 7z.
 */
#include "support/seven_zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>

#include "platform/files.h"

extern char** environ;

namespace test_support {

namespace {

// Runs the first of the 7-Zip commands that exists, in `dir`, with its output thrown away; its exit status.
int run_7zip(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  for (const char* program : {"7zz", "7z"}) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH; ENOENT means there is no program by this name, so the next name
    // is tried.
    const int err = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err == ENOENT) continue;
    if (err != 0) return -1;
    int status = 0;
    // Retried when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The child could not change into the folder or start the program: try the next name.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) continue;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return -1;
}

}  // namespace

std::string seven_zip(const std::filesystem::path& work_dir,
                      const std::vector<std::pair<std::string, std::string>>& files, const SevenZipOptions& options) {
  // The counter gives each call in the process its own folder: the first call uses 7z-1 and
  // produces work_dir/7z-1.zip.
  static std::atomic<int> counter = 0;
  const std::filesystem::path dir = work_dir / ("7z-" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  // -mcu=on stores entry names as UTF-8.
  std::vector<std::string> args{"a", "-tzip", "-mm=" + options.method, "-mcu=on"};
  if (options.password) {
    args.push_back("-p" + *options.password);
    args.push_back("-mem=" + options.encryption);
  }
  // The archive path is relative to the folder 7-Zip runs in, so the archive lands in work_dir
  // beside that folder, where it is read below.
  args.push_back("../" + dir.filename().string() + ".zip");
  for (const auto& [name, content] : files) {
    const std::filesystem::path file = dir / name;
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(platform::write_file_atomic(file, content)) << name;
    // Names follow the archive path in the order given, so the entries are added in that order.
    args.push_back(name);
  }
  const int status = run_7zip(dir, args);
  EXPECT_EQ(status, 0) << "7-Zip failed (is the 7zip package installed?)";
  if (status != 0) return {};
  auto bytes = platform::read_file(work_dir / (dir.filename().string() + ".zip"));
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? *bytes : std::string();
}

}  // namespace test_support
