#include "platform/desktop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

void print_box(std::string_view caption, std::string_view body) {
  print_error_lines(fmt::format("{}\n{}\n", caption, body));
}

// The window library's message box once it is installed.
std::atomic<ErrorBox> installed_box = nullptr;

bool has_web_scheme(std::string_view url) {
  const std::string head = ascii_lower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

namespace {

// Starts `args[0]`, found on PATH, with the rest of `args` as its arguments; never through a shell. Gives the
// process id, or the reason it could not start as an errno value (ENOENT: no such program).
template <std::size_t N>
std::expected<pid_t, int> start_program(const std::string (&args)[N], const posix_spawn_file_actions_t* actions) {
  char* argv[N + 1] = {};
  for (std::size_t i = 0; i < N; ++i) argv[i] = const_cast<char*>(args[i].c_str());
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0], actions, nullptr, argv, ::environ);
  if (err != 0) return std::unexpected(err);
  return pid;
}

// The wait status of a started program once it has ended; -1 when it cannot be waited for.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Everything the program writes to `fd` until it closes it.
std::string read_all(const UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  return out;
}

}  // namespace

Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title, const std::filesystem::path& start) {
  const auto cannot_open = [](int err) {
    return fail(fmt::format("не удалось открыть выбор папки: {}", os_error_text(err)));
  };
  int ends[2];
  // Close-on-exec, so that no other program started meanwhile keeps the write end open and the read never ends.
  if (::pipe2(ends, O_CLOEXEC) != 0) return cannot_open(errno);
  const UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  if (const int err = ::posix_spawn_file_actions_init(&actions); err != 0) return cannot_open(err);
  // The trailing separator makes the dialog open inside the folder instead of selecting it in its parent.
  const std::string args[] = {"zenity", "--file-selection", "--directory", fmt::format("--title={}", title),
                              fmt::format("--filename={}/", start.string())};
  const int dup_err = ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  const auto pid = dup_err != 0 ? std::unexpected(dup_err) : start_program(args, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  write_end.reset();  // the dialog holds the only write end now: the read below ends when the dialog does
  if (!pid) {
    if (pid.error() == ENOENT) {
      return fail("не удалось открыть выбор папки: не найдена программа zenity");
    }
    return cannot_open(pid.error());
  }
  const std::string answer = read_all(read_end);
  const int status = wait_for(*pid);
  // zenity ends with 1 when the dialog was cancelled or closed, and prints the chosen folder on one line.
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const std::string folder = answer.substr(0, answer.find('\n'));
  if (folder.empty()) return std::nullopt;
  return std::filesystem::path(folder);
}

Result<void> open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(folder, ec);
  if (ec) target = folder;
  const std::string args[] = {"xdg-open", target.string()};
  const auto pid = start_program(args, nullptr);
  if (!pid) return fail(fmt::format("не удалось запустить xdg-open: {}", os_error_text(pid.error())));
  // The opener may stay until the file manager closes; a thread of its own collects its exit, so no zombie is left.
  spawn_detached([pid = *pid] { wait_for(pid); });
  return {};
}

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

void set_error_box(ErrorBox box) { installed_box = box; }

void show_error_box(std::string_view caption, std::string_view body) {
  // The body is the program's lines, which may quote anything (an exception's text, a path): each stays one line.
  const std::string shown_caption = one_line(caption);
  const std::string shown_body = one_line_each(body);
  // The box would try the display itself and fail, but without any display variable there is nothing to try.
  const ErrorBox box = installed_box.load();
  if (!has_display() || box == nullptr || !box(shown_caption, shown_body)) print_box(shown_caption, shown_body);
}

Result<void> open_url(std::string_view url) {
  if (!has_web_scheme(url)) return fail("открываются только адреса http:// и https://");
  const std::string address(url);
  char program[] = "xdg-open";
  char* const argv[] = {program, const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, ::environ);
  if (err != 0) return fail(fmt::format("не удалось запустить xdg-open: {}", os_error_text(err)));
  // The opener may wait for the browser; a thread of its own collects its exit so that no zombie is left.
  spawn_detached([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace platform
