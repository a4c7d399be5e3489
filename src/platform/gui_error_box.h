#pragma once
// The desktop's error box for platform::show_error_box: SDL2's message box, which needs neither a window of the
// program nor SDL_Init, and may be shown from any thread (it opens a display of its own).
//
//   platform::set_error_box(platform::sdl_error_box);

#include <string_view>

namespace platform {

// Shows the box with one OK button and waits until it is closed; false when it cannot be shown.
bool sdl_error_box(std::string_view caption, std::string_view body);

}  // namespace platform
