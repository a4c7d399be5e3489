/*
 * Starts a program with posix_spawn, with stdin from /dev/null and stdout and stderr on pipes, and
 * collects both under a deadline before reaping its exit status. ProgramFolder puts a hard link or
 * copy of the executable in its own folder. It runs the program there with proxies, displays and
 * SBER_ variables removed, then adds the test's own settings on top; read and write work on paths
 * relative to that folder.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

namespace {

// Copies the current environment, dropping every name that options.env mentions, then appends the
// entries that have a value. An entry without a value therefore removes the variable: with HOME=/h
// inherited, {HOME, none} drops it and {HOME, "/t"} gives HOME=/t.
std::vector<std::string> build_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.env) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [key, value] : options.env) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers point into `texts`, which must outlive them and must not be resized; the trailing
// null ends the array as spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult run_process(const fs::path& exe, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv_texts{options.argv0.value_or(exe.string())};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = build_environment(options);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto descriptors 1
  // and 2 do not carry that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + exe.string() + ": " + std::strerror(spawned));
  }

  ProcessResult result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_fds = 2;
  while (open_fds > 0) {
    // The time left is recomputed on every pass, so options.timeout bounds the whole collection
    // rather than each poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }

  int status = 0;
  // Retried only on EINTR; if the child neither exited nor was signalled, exit_code and signal
  // keep their defaults.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProgramFolder::ProgramFolder(const fs::path& exe) : exe_name_(exe.filename()) {
  std::error_code ec;
  // A hard link avoids a copy; when it fails (for example across file systems) the file is copied,
  // and copy_file throws if that fails too.
  fs::create_hard_link(exe, dir() / exe_name_, ec);
  if (ec) fs::copy_file(exe, dir() / exe_name_);
}

ProgramFolder::ProgramFolder() : ProgramFolder(LEDGER_EXECUTABLE) {}

ProcessResult ProgramFolder::run(const std::vector<std::string>& args, RunOptions options) const {
  // By default the child runs inside the folder.
  if (options.cwd.empty()) options.cwd = dir();
  std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"LEDGER_HAULER_NO_DIALOG", "1"},
      {"XDG_DATA_HOME", (dir() / "xdg-data").string()},
  };
  // No proxy of the developer's machine: a test that wants one (the bank tunnel) sets it itself.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    env.emplace_back(name, std::nullopt);
  }
  // No display of the developer's desktop either: without a switch the program opens its window only where a test
  // gives it one (Xvfb).
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) env.emplace_back(name, std::nullopt);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    // Each inherited SBER_ name gets an unset entry, so values from the calling environment never
    // reach the program unless the test sets them.
    if (item.starts_with("SBER_")) env.emplace_back(std::string(item.substr(0, item.find('='))), std::nullopt);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  // A later entry for the same name wins.
  std::vector<std::pair<std::string, std::optional<std::string>>> merged;
  // Walking backwards keeps the last entry for each name: the defaults unset DISPLAY, the options
  // set DISPLAY=:99, and only DISPLAY=:99 is kept.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    bool seen = false;
    for (const auto& kept : merged) seen = seen || kept.first == it->first;
    if (!seen) merged.push_back(*it);
  }
  options.env = std::move(merged);
  return run_process(exe(), args, options);
}

std::string ProgramFolder::read(const fs::path& relative) const {
  std::ifstream in(dir() / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ProgramFolder::write(const fs::path& relative, const std::string& text) const {
  const fs::path path = dir() / relative;
  // Parent folders are made first, so nested relative paths can be written.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n' and still keeps a last line that has none; a CR before the '\n' stays
  // in the line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace test_support
