#include "platform/window_wake.h"

#include <mutex>
#include <utility>

namespace platform {

namespace {

struct WakeSlot {
  std::mutex mutex;
  std::function<void()> wake;
};

// Never destroyed: a detached worker may still send while the process ends.
WakeSlot& slot() {
  static WakeSlot* const installed = new WakeSlot;
  return *installed;
}

}  // namespace

void wake_window_loop() {
  WakeSlot& wake = slot();
  // Held while the wake-up runs, so that removing it waits for every sender inside it.
  std::lock_guard lock(wake.mutex);
  if (wake.wake) wake.wake();
}

void set_window_wake(std::function<void()> wake) {
  std::function<void()> previous;
  {
    std::lock_guard lock(slot().mutex);
    previous = std::exchange(slot().wake, std::move(wake));
  }
  // The old function (and what it holds) goes outside the lock.
}

}  // namespace platform
