/*
 * Turns sends from any thread into single SDL events: posted_ stays set from post until take, so
 * at most one waits in the queue.
 */
#include "platform/gui_wake.h"

#include <SDL.h>

#include "platform/window_wake.h"

namespace platform {

LoopWake::LoopWake() {
  const Uint32 registered = SDL_RegisterEvents(1);
  // With no event types left SDL returns (Uint32)-1, and the wake-up then falls back to
  // SDL_USEREVENT.
  type_ = registered == static_cast<Uint32>(-1) ? static_cast<Uint32>(SDL_USEREVENT) : registered;
  set_window_wake([this] { post(); });
}

LoopWake::~LoopWake() { set_window_wake({}); }

bool LoopWake::take(std::uint32_t event_type) {
  if (event_type != type_) return false;
  posted_ = false;
  return true;
}

void LoopWake::post() {
  if (posted_.exchange(true)) return;
  SDL_Event event{};
  event.type = type_;
  // A full queue takes nothing: the next send tries again.
  if (SDL_PushEvent(&event) != 1) posted_ = false;
}

}  // namespace platform
