#include "platform/desktop.h"

#include <SDL_messagebox.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/thread.h"

namespace platform {

namespace {

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

void print_box(std::string_view caption, std::string_view body) {
  const std::string text = fmt::format("{}\n{}\n", caption, body);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool has_web_scheme(std::string_view url) {
  std::string head(url.substr(0, 8));
  for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

void show_error_box(std::string_view caption, std::string_view body) {
  // SDL would try the display itself and fail, but without any display variable there is nothing to try.
  if (!has_display()) {
    print_box(caption, body);
    return;
  }
  // SDL allows the box at any time, also before SDL_Init and from any thread; it opens a display of its own.
  const std::string title(caption);
  const std::string message(body);
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), message.c_str(), nullptr) != 0) {
    print_box(caption, body);
  }
}

Result<void> open_url(std::string_view url) {
  if (!has_web_scheme(url)) return std::unexpected(std::string("открываются только адреса http:// и https://"));
  const std::string address(url);
  char program[] = "xdg-open";
  char* const argv[] = {program, const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, ::environ);
  if (err != 0) return std::unexpected(fmt::format("не удалось запустить xdg-open: {}", std::strerror(err)));
  // The opener may wait for the browser; a thread of its own collects its exit so that no zombie is left.
  spawn_detached([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace platform
