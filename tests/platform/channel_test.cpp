#include "platform/channel.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::RecvStatus;

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = platform::channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 100; ++i) tx.send(p * 1000 + i);
    });
  }
  { auto dropped = std::move(tx); }
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int p = *v / 1000, i = *v % 1000;
    EXPECT_GT(i, last[p]) << "values of one producer arrive in order";
    last[p] = i;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 400);
}

TEST(Channel, NonBlockingAndTimedReceive) {
  auto [tx, rx] = platform::channel<std::string>();
  std::optional<std::string> out;
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Empty);
  EXPECT_FALSE(rx.recv_timeout(std::chrono::milliseconds(10)));
  tx.send("a");
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Value);
  EXPECT_EQ(*out, "a");
  tx.send("b");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Value) << "a value sent before the end is still delivered";
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Closed);
  EXPECT_FALSE(rx.recv());
}

// The window's frame loop sleeps in SDL_WaitEventTimeout; a worker's send must wake it.
TEST(Channel, ASendFromAWorkerWakesTheWindowLoop) {
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  auto [tx, rx] = platform::channel<int>();
  std::thread worker([tx = std::move(tx)] { tx.send(7); });
  SDL_Event event;
  ASSERT_EQ(SDL_WaitEventTimeout(&event, 60'000), 1) << "no wake-up";
  EXPECT_EQ(event.type, SDL_USEREVENT);
  EXPECT_EQ(rx.try_recv(), 7);
  worker.join();
  SDL_Quit();
  // Without a window loop a send wakes nothing and still delivers.
  auto [tx2, rx2] = platform::channel<int>();
  EXPECT_TRUE(tx2.send(8));
  EXPECT_EQ(rx2.try_recv(), 8);
}

TEST(Channel, SendToAGoneReceiverIsDropped) {
  auto [tx, rx] = platform::channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
