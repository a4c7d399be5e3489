#include "platform/window_wake.h"

#include <SDL.h>

namespace platform {

void wake_window_loop() {
  // SDL's event queue exists only while the window runs; pushing onto it is allowed from any thread and wakes the
  // runner's SDL_WaitEventTimeout.
  if (SDL_WasInit(SDL_INIT_EVENTS) == 0) return;
  SDL_Event event{};
  event.type = SDL_USEREVENT;
  SDL_PushEvent(&event);
}

}  // namespace platform
