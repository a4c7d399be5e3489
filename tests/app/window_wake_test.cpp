// The window runner's wake-up on SDL's real event queue: one event stands for any number of sends until the loop
// takes it, and once the runner has removed it no send reaches SDL, also after SDL_Quit.

#include "platform/gui_wake.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/channel.h"

namespace {

// Takes every event from SDL's queue and counts the wake-ups among them (taking re-arms the wake-up).
int take_wakes(platform::LoopWake& wake) {
  int wakes = 0;
  SDL_Event events[64];
  int got = 0;
  SDL_PumpEvents();
  while ((got = SDL_PeepEvents(events, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0) {
    for (int i = 0; i < got; ++i) wakes += wake.take(events[i].type) ? 1 : 0;
  }
  return wakes;
}

TEST(LoopWake, ManySendsPostOneEventUntilTheLoopTakesIt) {
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  auto [tx, rx] = platform::channel<int>();
  {
    platform::LoopWake wake;
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([tx = tx, w] {
        for (int i = 0; i < 250; ++i) tx.send(w * 1000 + i);
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(take_wakes(wake), 1) << "a thousand sends wait behind one wake-up";
    tx.send(1);
    tx.send(2);
    EXPECT_EQ(take_wakes(wake), 1) << "a send after the loop took the wake-up posts a new one";
    EXPECT_EQ(take_wakes(wake), 0);
  }
  // Removed: a send posts nothing, before and after SDL has shut down, and still delivers.
  tx.send(3);
  SDL_Event event;
  EXPECT_EQ(SDL_PollEvent(&event), 0);
  SDL_Quit();
  EXPECT_TRUE(tx.send(4));
  int received = 0;
  while (rx.try_recv()) ++received;
  EXPECT_EQ(received, 1004);
}

}  // namespace
