#pragma once
// The window runner: one native window (SDL2) with an OpenGL 3 context in which the GUI toolkit draws.
//
// The runner draws a frame when input arrives, when the application asked for a repaint (platform::Frame) and when
// a worker thread sends on a channel (platform::wake_window_loop); in between it sleeps in SDL_WaitEventTimeout,
// so an idle window costs no processor time to speak of.

#include <functional>
#include <string>

#include "platform/gui_frame.h"
#include "platform/result.h"

namespace platform {

struct WindowOptions {
  std::string title;  // also the application name the window system sees
  int width = 0;      // inner size in logical points; scaled by the display's scale where SDL reports one
  int height = 0;
};

// The application's per-frame callback, made by the factory once the window and the toolkit are ready.
using FrameCallback = std::function<void(Frame&)>;
using AppFactory = std::function<FrameCallback()>;

// Opens the window, runs frames until the user closes it, then closes everything it opened. An error text when
// the window cannot be opened (no display, no OpenGL 3); the factory has then not been called.
Result<void> run_window(const WindowOptions& options, const AppFactory& factory);

}  // namespace platform
