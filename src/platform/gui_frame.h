#pragma once
// What the window runner hands the application on every frame: the frame's time on the monotonic clock and the
// repaint requests. Without a request and without input the runner draws no further frame.

#include <algorithm>
#include <chrono>
#include <optional>

namespace platform {

class Frame {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Frame(Clock::time_point now) : now_(now) {}

  // The time of this frame; the same for every widget of the frame.
  Clock::time_point now() const { return now_; }

  // Draw the next frame as soon as possible.
  void request_repaint() { repaint_after_ = Clock::duration::zero(); }
  // Draw a frame at the latest after `delay`; the earliest of several requests wins.
  void request_repaint_after(Clock::duration delay) {
    repaint_after_ = repaint_after_ ? std::min(*repaint_after_, delay) : delay;
  }

  // The earliest requested repaint, from the frame's time; nothing when none was asked for.
  std::optional<Clock::duration> repaint_after() const { return repaint_after_; }

 private:
  Clock::time_point now_;
  std::optional<Clock::duration> repaint_after_;
};

}  // namespace platform
