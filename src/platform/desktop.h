#pragma once
// Desktop facilities of the operating system. On this platform they are SDL2's message box; where no display can be
// opened the text goes to standard error instead, so that nothing ever waits for a window that cannot appear.

#include <string_view>

namespace platform {

// A modal error box with one OK button and no owner window; returns when the user has closed it. Without a display
// (or when the box cannot be shown) the caption and the body are written to standard error and it returns at once.
void show_error_box(std::string_view caption, std::string_view body);

}  // namespace platform
