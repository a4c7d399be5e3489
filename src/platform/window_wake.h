#pragma once
// The wake-up of the window's frame loop, which sleeps while nothing happens: every channel send calls it, so a
// worker's message shows at once instead of with the next input. The window runner installs the wake-up while its
// loop runs; this side knows nothing of the window and its toolkit.

#include <functional>

namespace platform {

// Makes the window runner draw a frame soon. Any thread; does nothing while no wake-up is installed.
void wake_window_loop();

// Installs the window's wake-up, or removes it when `wake` is empty. A wake-up that another thread is running
// finishes before this returns, so once it is removed no sender is inside it and what it uses may go away.
void set_window_wake(std::function<void()> wake);

}  // namespace platform
