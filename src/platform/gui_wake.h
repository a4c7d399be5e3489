#pragma once
// The window runner's side of the wake-up (platform/window_wake.h): a send on a channel, from any thread, posts one
// event of the runner's own type to SDL's queue, which ends the runner's wait. While that event waits in the queue,
// further sends post nothing; the loop re-arms the wake-up when it takes the event, before it draws the frame that
// reads the channels, so every message gets a frame and a busy worker cannot flood the queue.
//
//   platform::LoopWake wake;              // after SDL_Init; removed again before SDL_Quit
//   if (wake.take(event.type)) ...        // in the event loop: a worker has sent, draw a frame

#include <atomic>
#include <cstdint>

namespace platform {

class LoopWake {
 public:
  // Registers the event type with SDL and installs the wake-up.
  LoopWake();
  // Removes the wake-up; once it returns no sender touches SDL any more, which may then shut down.
  ~LoopWake();
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;

  // True when `event_type` is this wake-up's event; the next send then posts a new one.
  bool take(std::uint32_t event_type);

 private:
  void post();

  std::uint32_t type_;
  std::atomic<bool> posted_ = false;
};

}  // namespace platform
