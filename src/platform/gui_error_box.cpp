/*
 * Shows SDL's error box, first copying both views into strings because SDL takes NUL-terminated C
 * text.
 */
#include "platform/gui_error_box.h"

#include <SDL_messagebox.h>

#include <string>

namespace platform {

bool sdl_error_box(std::string_view caption, std::string_view body) {
  const std::string title(caption);
  const std::string message(body);
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), message.c_str(), nullptr) == 0;
}

}  // namespace platform
