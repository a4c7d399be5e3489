#include "platform/desktop.h"

#include <SDL_messagebox.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace platform
