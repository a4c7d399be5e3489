#include "platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window_wake.h"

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

// The window's frame loop sleeps until something happens; a worker's send must wake it through the wake-up the window
// installs.
TEST(Channel, ASendFromAWorkerCallsTheWindowsWakeUp) {
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  platform::set_window_wake([&] {
    std::lock_guard lock(mutex);
    ++wakes;
    woken.notify_all();
  });
  auto [tx, rx] = platform::channel<int>();
  std::thread worker([tx = std::move(tx)] { tx.send(7); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(woken.wait_for(lock, std::chrono::seconds(60), [&] { return wakes > 0; })) << "no wake-up";
  }
  EXPECT_EQ(rx.try_recv(), 7) << "the message is there when the window wakes";
  worker.join();
  platform::set_window_wake({});
  // Without a window a send wakes nothing and still delivers.
  auto [tx2, rx2] = platform::channel<int>();
  EXPECT_TRUE(tx2.send(8));
  EXPECT_EQ(rx2.try_recv(), 8);
  EXPECT_EQ(wakes, 1);
}

// The window removes its wake-up before it shuts its event queue down; a worker that is inside the wake-up at that
// moment must have left it before the removal returns, or it would post to a queue that is gone.
TEST(Channel, RemovingTheWakeUpWaitsForASenderInsideIt) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> left = false;
  platform::set_window_wake([&, release_seen = release.get_future().share()] {
    entered.set_value();
    release_seen.wait();
    left = true;
  });
  auto [tx, rx] = platform::channel<int>();
  std::thread worker([tx = std::move(tx)] { tx.send(1); });
  entered.get_future().wait();
  std::atomic<bool> removed = false;
  bool left_before_removed = false;
  std::thread remover([&] {
    platform::set_window_wake({});
    left_before_removed = left.load();
    removed = true;
  });
  // The remover cannot finish while the sender is held inside the wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  release.set_value();
  remover.join();
  worker.join();
  EXPECT_TRUE(left_before_removed);
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(Channel, SendToAGoneReceiverIsDropped) {
  auto [tx, rx] = platform::channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

// A worker asks whether anybody still listens: not once the receiver is dropped or replaced by another one.
TEST(Channel, EverySenderSeesWhetherTheReceiverIsAlive) {
  auto [tx, rx] = platform::channel<int>();
  const platform::Sender<int> copy = tx;
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_TRUE(copy.receiver_alive());
  auto [other_tx, other_rx] = platform::channel<int>();
  rx = std::move(other_rx);
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(copy.receiver_alive());
  EXPECT_TRUE(other_tx.receiver_alive()) << "the receiver moved to its new place lives on";
  { auto gone = std::move(rx); }
  EXPECT_FALSE(other_tx.receiver_alive());
}

}  // namespace
