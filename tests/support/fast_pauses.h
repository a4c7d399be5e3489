#pragma once
// Runs polling loops without waiting: while a FastPauses lives, every platform::sleep_for returns at once and moves
// the program's clock (platform::now) forward by the pause instead, so deadlines pass as they would in real time.

#include <chrono>
#include <vector>

namespace test_support {

class FastPauses {
 public:
  FastPauses();
  ~FastPauses();
  FastPauses(const FastPauses&) = delete;
  FastPauses& operator=(const FastPauses&) = delete;

  // Every pause taken since this object was made, in order.
  std::vector<std::chrono::milliseconds> pauses() const;
};

}  // namespace test_support
