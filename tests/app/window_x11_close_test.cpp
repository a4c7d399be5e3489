// The close watch below SDL on a real X display (Xvfb): the window manager's request counts even when something else
// on SDL's connection takes the event out of Xlib's queue before SDL's pump sees it, and once the watch has ended
// Xlib converts the events as before.

#include "platform/gui_x11_close.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/scoped_env.h"
#include "support/ui_display.h"

// After the others: Xlib's headers (through SDL_syswm.h) define macros such as None.
#include <SDL.h>
#include <SDL_syswm.h>

namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; false after a generous hang guard.
template <class Done>
bool wait_for(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether SDL's queue holds the window's close event (the pump reads the connection first).
bool sdl_saw_close(SDL_Window* window) {
  SDL_PumpEvents();
  SDL_Event event;
  bool closed = false;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
    closed = closed || (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
                        event.window.windowID == SDL_GetWindowID(window));
  }
  return closed;
}

TEST(X11CloseWatch, CountsARequestThatSomethingElseTakesOutOfXlibsQueue) {
  test_support::XvfbDisplay display;
  const test_support::ScopedEnv on_display("DISPLAY", display.name());
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("ledger-hauler", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE) << SDL_GetError();
  ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
  Display* connection = info.info.x11.display;
  const Window x_window = info.info.x11.window;

  {
    const platform::X11CloseWatch watch(window);
    EXPECT_FALSE(watch.requested());
    display.close_window(x_window);
    // Another reader of SDL's connection takes the request before SDL's pump does.
    XEvent taken;
    ASSERT_TRUE(wait_for([&] { return XCheckTypedWindowEvent(connection, x_window, ClientMessage, &taken); }));
    EXPECT_FALSE(sdl_saw_close(window)) << "SDL never sees a request taken out of Xlib's queue";
    EXPECT_TRUE(watch.requested());
  }

  // The watch has ended: SDL gets the next request as before.
  display.close_window(x_window);
  EXPECT_TRUE(wait_for([&] { return sdl_saw_close(window); }));
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
