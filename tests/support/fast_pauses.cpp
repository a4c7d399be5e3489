/*
 * Replaces platform pauses with a hook that records each pause and moves the test clock forward
 * instead of sleeping. Construction clears the file-wide record and installs the hook; destruction
 * removes it.
 */
#include "support/fast_pauses.h"

#include <mutex>

#include "platform/thread.h"

namespace test_support {

namespace {

std::mutex mutex;
std::vector<std::chrono::milliseconds> taken;

void instant_pause(std::chrono::milliseconds pause) {
  {
    std::lock_guard lock(mutex);
    taken.push_back(pause);
  }
  platform::advance_clock_for_tests(pause);
}

}  // namespace

FastPauses::FastPauses() {
  std::lock_guard lock(mutex);
  // Clearing here makes pauses() count only from this object's construction.
  taken.clear();
  platform::set_pause_hook_for_tests(instant_pause);
}

FastPauses::~FastPauses() { platform::set_pause_hook_for_tests(nullptr); }

std::vector<std::chrono::milliseconds> FastPauses::pauses() const {
  std::lock_guard lock(mutex);
  return taken;
}

}  // namespace test_support
