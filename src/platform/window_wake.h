#pragma once
// The wake-up of the window's frame loop, which sleeps while nothing happens: every channel send calls it, so a
// worker's message shows at once instead of with the next input.

namespace platform {

// Makes the window runner draw a frame soon. Any thread; does nothing while no window runs.
void wake_window_loop();

}  // namespace platform
